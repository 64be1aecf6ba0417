/*
 * Fills one R2T header at construction and leaves the sequence numbers to later calls. The header
 * pointer and the PDU handed to the queue share one buffer, so those calls write straight into
 * what will be sent.
 */
#include "iscsilib/connection/ReadyToTransferResponse.h"

#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

using CReadyToTransferPacket =
    pdu::CPacket<pdu::SReadyToTransferHeader, pdu::EOpCode::ReadyToTransfer>;

CReadyToTransferResponse::CReadyToTransferResponse(unsigned int r2tSn,
                                                   unsigned int bufferOffset,
                                                   unsigned int desiredLength,
                                                   unsigned int initiatorTaskTag,
                                                   unsigned int targetTransferTag) {
    const CReadyToTransferPacket packet(pdu::CGenericPdu::CreateNew());
    // Keeping the PDU is what keeps m_Header valid once the local packet is gone.
    m_Pdu = packet.GetPdu();
    m_Header = packet.GetHeader();
    m_Header->Flags = pdu::kFinalBit;
    m_Header->Lun = 0ul;
    m_Header->InitiatorTaskTag = initiatorTaskTag;
    m_Header->TargetTransferTag = targetTransferTag;
    m_Header->R2tSn = r2tSn;
    m_Header->BufferOffset = bufferOffset;
    m_Header->DesiredDataTransferLength = desiredLength;
}

// Leaves the counter alone, so the next response that takes a StatSN gets this same value.
void CReadyToTransferResponse::UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) {
    m_Header->StatSn = statSn->Get();
}

// Hands out the PDU itself, not a copy, so a later UpdateSNs still changes the queued header.
void CReadyToTransferResponse::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    pdus.push_back(m_Pdu);
}

void CReadyToTransferResponse::UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) {
    m_Header->ExpCmdSn = expCmdSn;
    m_Header->MaxCmdSn = maxCmdSn;
}

}  // namespace iscsilib::target
