#include "iscsilib/target/login/UnknownCommand.h"

namespace iscsilib::target {
namespace {

// Reject reason "Command not supported" (RFC 3720, section 10.17.1).
constexpr unsigned char kCommandNotSupported = 0x05;

}  // namespace

CUnknownCommand::CUnknownCommand(const pdu::CUnknownRequestPacket& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Request(request) {}

CUnknownCommand::~CUnknownCommand() = default;

void CUnknownCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Reason = kCommandNotSupported;
    m_Response->Tag = pdu::kReservedTag;
    // RFC 3720, section 10.17.1: the rejected PDU's header, so that the initiator can match the
    // Reject to its task.
    m_Response.GetPdu()->AppendData(m_Request.GetPdu()->GetBHS(), pdu::CGenericPdu::kBhsSize);
}

}  // namespace iscsilib::target
