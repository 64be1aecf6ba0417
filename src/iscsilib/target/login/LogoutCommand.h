// CLogoutCommand: a Logout Request, answered with a Logout Response (closed successfully).
// Built by the command parser on the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/CommandBase.h"

namespace iscsilib::target {

class CLogoutCommand : public CCommandBase {
public:
    explicit CLogoutCommand(const pdu::CLogoutRequestPacket& request);
    CLogoutCommand(const CLogoutCommand&) = delete;
    CLogoutCommand& operator=(const CLogoutCommand&) = delete;
    ~CLogoutCommand() override;

    // The phase offers the shutdown phase, or refuses.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const pdu::CLogoutRequestPacket m_Request;
    pdu::CPacket<pdu::SLogoutResponseHeader, pdu::EOpCode::LogoutResponse> m_Response;
};

}  // namespace iscsilib::target
