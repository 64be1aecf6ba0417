/*
 * Turns a logout request into a call on the current phase and one response PDU.
 */
#include "iscsilib/connection/LogoutCommand.h"

namespace iscsilib::target {

CLogoutCommand::CLogoutCommand(const pdu::CLogoutRequestPacket& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Request(request) {}

CLogoutCommand::~CLogoutCommand() = default;

void CLogoutCommand::Execute(std::shared_ptr<IPhase> phase) {
    // Comes first because a phase that refuses raises here, as the login phase does, and the
    // response is then left unfilled.
    phase->HandleLogout();
    // Response byte 2 stays 0: connection or session closed successfully.
    m_Response->Flags = static_cast<unsigned char>(m_Request->Flags);
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
}

}  // namespace iscsilib::target
