#include "iscsilib/target/login/NopCommand.h"

#include <cstring>

namespace iscsilib::target {

CNopCommand::CNopCommand(const pdu::CNopOutPacket& request)
    : CCommandBase(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Response(pdu::CGenericPdu::CreateNew()) {}

CNopCommand::~CNopCommand() = default;

void CNopCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    std::memcpy(m_Response->InitiatorTaskTag, m_Request->InitiatorTaskTag,
                sizeof(m_Response->InitiatorTaskTag));
    std::memcpy(m_Response->TargetTransferTag, m_Request->TargetTransferTag,
                sizeof(m_Response->TargetTransferTag));
}

void CNopCommand::UpdateStatus(std::shared_ptr<CStatSnCounter> counter) {
    m_Response->StatSn = counter->Get();
    counter->Increment();
}

void CNopCommand::UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) {
    m_Response->ExpCmdSn = expCmdSn;
    m_Response->MaxCmdSn = maxCmdSn;
}

void CNopCommand::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    pdus.push_back(m_Response.GetPdu());
}

}  // namespace iscsilib::target
