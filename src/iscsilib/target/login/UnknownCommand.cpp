#include "iscsilib/target/login/UnknownCommand.h"

namespace iscsilib::target {
namespace {

// Reject reason "Command not supported" (RFC 3720, section 10.17.1).
constexpr unsigned char kCommandNotSupported = 0x05;

}  // namespace

CUnknownCommand::CUnknownCommand(const pdu::CUnknownRequestPacket& request)
    : CCommandBase(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Response(pdu::CGenericPdu::CreateNew()) {}

CUnknownCommand::~CUnknownCommand() = default;

void CUnknownCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Reason = kCommandNotSupported;
    m_Response->Tag = pdu::kReservedTag;
}

void CUnknownCommand::UpdateStatus(std::shared_ptr<CStatSnCounter> counter) {
    m_Response->StatSn = counter->Get();
    counter->Increment();
}

void CUnknownCommand::UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) {
    m_Response->ExpCmdSn = expCmdSn;
    m_Response->MaxCmdSn = maxCmdSn;
}

void CUnknownCommand::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    pdus.push_back(m_Response.GetPdu());
}

}  // namespace iscsilib::target
