// CNopCommand: a NOP-Out, answered with a NOP-In whatever the phase. Built by the command
// parser on the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/CommandBase.h"

namespace iscsilib::target {

class CNopCommand : public CCommandBase {
public:
    explicit CNopCommand(const pdu::CNopOutPacket& request);
    CNopCommand(const CNopCommand&) = delete;
    CNopCommand& operator=(const CNopCommand&) = delete;
    ~CNopCommand() override;

    // The phase is not used; ping data is not returned.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const pdu::CNopOutPacket m_Request;
    pdu::CPacket<pdu::SNopResponseHeader, pdu::EOpCode::NopIn> m_Response;
};

}  // namespace iscsilib::target
