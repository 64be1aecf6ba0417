#include "iscsilib/target/login/LoginCommand.h"

#include <cstring>

namespace iscsilib::target {

CLoginCommand::CLoginCommand(const pdu::CLoginRequestData& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()), m_Request(request) {}

CLoginCommand::~CLoginCommand() = default;

void CLoginCommand::Execute(std::shared_ptr<IPhase> phase) {
    const unsigned char flags = m_Request->Flags;
    const auto stage = static_cast<pdu::ELoginStageCode>(flags & pdu::kNsgMask);
    std::list<SPair> answers;
    phase->HandleLogin(m_Request.GetText().GetPairs(), answers, stage);
    for (const SPair& pair : answers) {
        m_Response.GetText().AddPair(pair.Key, pair.Value);
    }
    m_Response->Flags = flags;
    std::memcpy(m_Response->Isid, m_Request->Isid, sizeof(m_Response->Isid));
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
    // The TSIH is reported with the response that completes the login (RFC 3720, 10.13.3).
    if (stage == pdu::ELoginStageCode::FullFeaturePhase && (flags & pdu::kTransitBit) != 0) {
        m_Response->Tsih = phase->GetSessionId();
    }
}

}  // namespace iscsilib::target
