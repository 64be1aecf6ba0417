/*
 * Fills a NOP-In that has no request behind it, so its tags come from a constant and the
 * constructor argument.
 */
#include "iscsilib/connection/NopInPing.h"

#include <cstring>

namespace iscsilib::target {

CNopInPing::CNopInPing(unsigned int targetTransferTag)
    : CProtocolCommand(0, /*immediate=*/true), m_TargetTransferTag(targetTransferTag) {}

CNopInPing::~CNopInPing() = default;

void CNopInPing::Execute(std::shared_ptr<IPhase> /*phase*/) {
    m_Response->Flags = pdu::kFinalBit;
    std::memset(m_Response->InitiatorTaskTag, 0xff, sizeof(m_Response->InitiatorTaskTag));
    // Writes the most significant byte first on any host: 0x01020304 becomes 01 02 03 04.
    for (int i = 0; i < 4; ++i) {
        m_Response->TargetTransferTag[i] =
            static_cast<unsigned char>(m_TargetTransferTag >> (24 - 8 * i));
    }
}

void CNopInPing::UpdateStatus(std::shared_ptr<CStatSnCounter> counter) {
    m_Response->StatSn = counter->Get();
}

}  // namespace iscsilib::target
