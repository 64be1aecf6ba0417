// CLoginCommand: a Login Request, answered with a Login Response carrying the login phase's
// answer keys. Built by the command parser on the receiving thread; executed on the session
// thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/CommandBase.h"

namespace iscsilib::target {

class CLoginCommand : public CCommandBase {
public:
    explicit CLoginCommand(const pdu::CLoginRequestData& request);
    CLoginCommand(const CLoginCommand&) = delete;
    CLoginCommand& operator=(const CLoginCommand&) = delete;
    ~CLoginCommand() override;

    // Hands the keys and the next stage (NSG) to the phase. The response gets the TSIH only
    // when the full feature phase is granted (T bit set and NSG 3).
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const pdu::CLoginRequestData m_Request;
    pdu::CTextPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> m_Response;
};

}  // namespace iscsilib::target
