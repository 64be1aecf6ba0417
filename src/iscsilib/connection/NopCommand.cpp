/*
 * Builds the echo of a ping in the response held by the base class, without consulting the phase.
 */
#include "iscsilib/connection/NopCommand.h"

#include <algorithm>
#include <cstring>

namespace iscsilib::target {

CNopCommand::CNopCommand(const pdu::CNopOutPacket& request,
                         std::shared_ptr<CSessionParameters> parameters)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate(), request.GetPdu()),
      m_Request(request),
      m_Parameters(std::move(parameters)) {}

CNopCommand::~CNopCommand() = default;

void CNopCommand::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    // Both tags are copied as raw bytes, so they return in the byte order in which they came.
    std::memcpy(m_Response->InitiatorTaskTag, m_Request->InitiatorTaskTag,
                sizeof(m_Response->InitiatorTaskTag));
    std::memcpy(m_Response->TargetTransferTag, m_Request->TargetTransferTag,
                sizeof(m_Response->TargetTransferTag));
    constexpr std::size_t kDefaultMaxRecvLength = 8192;  // RFC 3720, section 12.12
    const std::size_t limit =
        m_Parameters ? m_Parameters->GetInitiatorMaxRecvLength() : kDefaultMaxRecvLength;
    const std::shared_ptr<pdu::CGenericPdu>& request = m_Request.GetPdu();
    // Data past the limit is dropped, not sent in a second PDU: 10000 bytes against a limit of
    // 8192 echo the first 8192. An empty ping skips the append.
    if (const std::size_t length = std::min(request->GetDataLength(), limit)) {
        m_Response.GetPdu()->AppendData(request->GetData(), length);
    }
}

}  // namespace iscsilib::target
