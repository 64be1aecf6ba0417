/*
 * Answers a ping by copying its two tags into the response, without consulting the phase.
 */
#include "iscsilib/target/login/NopCommand.h"

#include <cstring>

namespace iscsilib::target {

CNopCommand::CNopCommand(const pdu::CNopOutPacket& request)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()), m_Request(request) {}

CNopCommand::~CNopCommand() = default;

void CNopCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    // The tags are byte arrays copied unchanged, so no byte order conversion applies; the response
    // field's size sets the length.
    std::memcpy(m_Response->InitiatorTaskTag, m_Request->InitiatorTaskTag,
                sizeof(m_Response->InitiatorTaskTag));
    std::memcpy(m_Response->TargetTransferTag, m_Request->TargetTransferTag,
                sizeof(m_Response->TargetTransferTag));
}

}  // namespace iscsilib::target
