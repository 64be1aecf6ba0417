/*
 * Turns a Login Request into calls on the current phase and builds the Login Response from the
 * keys and stage that come back.
 */
#include "iscsilib/target/login/LoginCommand.h"

#include <cstring>

namespace iscsilib::target {

CLoginCommand::CLoginCommand(const pdu::CLoginRequestData& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()), m_Request(request) {}

CLoginCommand::~CLoginCommand() = default;

void CLoginCommand::Execute(std::shared_ptr<IPhase> phase) {
    const unsigned char flags = m_Request->Flags;
    SLoginStage stage;
    // With flags 0x87 the current stage is 1, the next stage is 3 and transit is true.
    stage.current = static_cast<pdu::ELoginStageCode>((flags & pdu::kCsgMask) >> pdu::kCsgShift);
    stage.next = static_cast<pdu::ELoginStageCode>(flags & pdu::kNsgMask);
    stage.transit = (flags & pdu::kTransitBit) != 0;
    std::list<SPair> answers;
    // The phase can withdraw stage.transit in this call, so the response flags and the TSIH are
    // settled only afterwards. If 0x87 is withheld, 0x07 is sent and no TSIH is set.
    phase->HandleLogin(m_Request.GetText().GetPairs(), answers, stage);
    for (const SPair& pair : answers) {
        m_Response.GetText().AddPair(pair.Key, pair.Value);
    }
    // A transition the phase withheld is answered with T = 0 (RFC 3720, 10.13.1).
    m_Response->Flags =
        stage.transit ? flags : static_cast<unsigned char>(flags & ~pdu::kTransitBit);
    // The ISID and the task tag are echoed so that the initiator can match the response to its
    // request.
    std::memcpy(m_Response->Isid, m_Request->Isid, sizeof(m_Response->Isid));
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
    // The TSIH is reported with the response that completes the login (RFC 3720, 10.13.3).
    if (stage.next == pdu::ELoginStageCode::FullFeaturePhase && stage.transit) {
        m_Response->Tsih = phase->GetSessionId();
    }
}

}  // namespace iscsilib::target
