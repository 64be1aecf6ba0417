/*
 * Turns a Text Request into its response, copying the phase's answers in order behind a header
 * that echoes the request's flags and task tag.
 */
#include "iscsilib/connection/TextCommand.h"

namespace iscsilib::target {

CTextCommand::CTextCommand(const pdu::CTextRequestPacket& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Request(request) {}

CTextCommand::~CTextCommand() = default;

void CTextCommand::Execute(std::shared_ptr<IPhase> phase) {
    for (const SPair& pair : m_Request.GetText().GetPairs()) {
        if (pair.Key == "SendTargets") {
            // The answers gather in a local list first, so a phase that throws leaves the response
            // text untouched.
            std::list<SPair> answers;
            phase->HandleSendTargets(pair.Value, answers);
            for (const SPair& answer : answers) {
                m_Response.GetText().AddPair(answer.Key, answer.Value);
            }
            break;
        }
    }
    m_Response->Flags = static_cast<unsigned char>(m_Request->Flags);
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
    m_Response->TargetTransferTag = pdu::kReservedTag;
}

}  // namespace iscsilib::target
