// CLogoutCommand: a Logout Request, answered with a Logout Response (closed successfully).
// Built by the command parser on the connection's loop; executed on the connection's loop.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CLogoutCommand : public CProtocolCommand<
                           pdu::CPacket<pdu::SLogoutResponseHeader, pdu::EOpCode::LogoutResponse>> {
public:
    explicit CLogoutCommand(const pdu::CLogoutRequestPacket& request);
    CLogoutCommand(const CLogoutCommand&) = delete;
    CLogoutCommand& operator=(const CLogoutCommand&) = delete;
    ~CLogoutCommand() override;

    // The phase offers the shutdown phase, or refuses.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CLogoutRequestPacket m_Request;
};

}  // namespace iscsilib::target
