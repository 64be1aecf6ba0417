/*
 * Passes a logout to the current phase and fills in the response, whose sequence numbers are set
 * by separate calls before it is sent.
 */
#include "iscsilib/target/login/LogoutCommand.h"

namespace iscsilib::target {

CLogoutCommand::CLogoutCommand(const pdu::CLogoutRequestPacket& request)
    : CCommandBase(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Response(pdu::CGenericPdu::CreateNew()) {}

CLogoutCommand::~CLogoutCommand() = default;

void CLogoutCommand::Execute(std::shared_ptr<IPhase> phase) {
    // Comes first because a phase may refuse by throwing, as the login phase does; the response
    // fields below are then not filled in.
    phase->HandleLogout();
    // Response byte 2 stays 0: connection or session closed successfully.
    m_Response->Flags = static_cast<unsigned char>(m_Request->Flags);
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
}

void CLogoutCommand::UpdateStatus(std::shared_ptr<CStatSnCounter> counter) {
    // The response takes the current number and the counter moves on: at 7, this response carries
    // 7 and the next one gets 8.
    m_Response->StatSn = counter->Get();
    counter->Increment();
}

void CLogoutCommand::UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) {
    m_Response->ExpCmdSn = expCmdSn;
    m_Response->MaxCmdSn = maxCmdSn;
}

void CLogoutCommand::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    pdus.push_back(m_Response.GetPdu());
}

}  // namespace iscsilib::target
