#include "iscsilib/connection/UnknownCommand.h"

namespace iscsilib::target {

CUnknownCommand::CUnknownCommand(const pdu::CUnknownRequestPacket& request, unsigned char reason)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Request(request),
      m_Reason(reason) {}

CUnknownCommand::~CUnknownCommand() = default;

void CUnknownCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Reason = m_Reason;
    m_Response->Tag = pdu::kReservedTag;
    // RFC 3720, section 10.17.1: the rejected PDU's header, so that the initiator can match the
    // Reject to its task.
    m_Response.GetPdu()->AppendData(m_Request.GetPdu()->GetBHS(), pdu::CGenericPdu::kBhsSize);
}

}  // namespace iscsilib::target
