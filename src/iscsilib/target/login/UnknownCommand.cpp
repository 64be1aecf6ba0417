#include "iscsilib/target/login/UnknownCommand.h"

namespace iscsilib::target {

CUnknownCommand::CUnknownCommand(const pdu::CUnknownRequestPacket& request, unsigned char reason)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Reason(reason) {}

CUnknownCommand::~CUnknownCommand() = default;

void CUnknownCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Reason = m_Reason;
    m_Response->Tag = pdu::kReservedTag;
}

}  // namespace iscsilib::target
