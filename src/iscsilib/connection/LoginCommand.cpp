#include "iscsilib/connection/LoginCommand.h"

#include <cstring>

#include "iscsilib/LoginExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

CLoginCommand::CLoginCommand(const pdu::CLoginRequestData& request)
    // Login Requests are immediate whatever their I bit says (RFC 3720, section 10.12): a
    // login that joins a session must not take a CmdSN of that session's window.
    : CProtocolCommand(request->CmdSn, /*immediate=*/true, request.GetPdu()), m_Request(request) {}

CLoginCommand::~CLoginCommand() = default;

void CLoginCommand::Execute(std::shared_ptr<IPhase> phase) {
    const unsigned char flags = m_Request->Flags;
    SLoginStage stage;
    stage.current = static_cast<pdu::ELoginStageCode>((flags & pdu::kCsgMask) >> pdu::kCsgShift);
    stage.next = static_cast<pdu::ELoginStageCode>(flags & pdu::kNsgMask);
    stage.transit = (flags & pdu::kTransitBit) != 0;
    // Stage 2 is reserved (RFC 3720, section 10.12.3); without T the NSG field means nothing.
    constexpr auto kReserved = static_cast<pdu::ELoginStageCode>(2);
    if (stage.current == kReserved || (stage.transit && stage.next == kReserved)) {
        throw CLoginExc(util::str_format("Login Request with the reserved stage 2 (flags [%1]).",
                                         {util::str(static_cast<unsigned int>(flags))}),
                        CLoginExc::InitiatorError);
    }
    std::list<SPair> answers;
    phase->HandleLogin(m_Request.GetText().GetPairs(), answers, stage);
    for (const SPair& pair : answers) {
        m_Response.GetText().AddPair(pair.Key, pair.Value);
    }
    // A transition the phase withheld is answered with T = 0 (RFC 3720, 10.13.1).
    m_Response->Flags =
        stage.transit ? flags : static_cast<unsigned char>(flags & ~pdu::kTransitBit);
    std::memcpy(m_Response->Isid, m_Request->Isid, sizeof(m_Response->Isid));
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
    // The TSIH is reported with the response that completes the login (RFC 3720, 10.13.3).
    if (stage.next == pdu::ELoginStageCode::FullFeaturePhase && stage.transit) {
        m_Response->Tsih = phase->GetSessionId();
    }
}

}  // namespace iscsilib::target
