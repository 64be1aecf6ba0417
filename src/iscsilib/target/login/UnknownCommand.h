// CUnknownCommand: a request the target has no command for (task management, SNACK, reserved
// opcodes), answered with a Reject "command not supported". Built by the command parser on
// the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/CommandBase.h"

namespace iscsilib::target {

class CUnknownCommand : public CCommandBase {
public:
    explicit CUnknownCommand(const pdu::CUnknownRequestPacket& request);
    CUnknownCommand(const CUnknownCommand&) = delete;
    CUnknownCommand& operator=(const CUnknownCommand&) = delete;
    ~CUnknownCommand() override;

    // The phase is not used.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const pdu::CUnknownRequestPacket m_Request;
    pdu::CPacket<pdu::SRejectHeader, pdu::EOpCode::Reject> m_Response;
};

}  // namespace iscsilib::target
