// CSessionParameters: the target's fixed answers to the login keys it knows, and the
// MaxRecvDataSegmentLength the initiator declared. Used by the login negotiation on the
// session thread; the declared length is also read by SCSI commands to size Data-In PDUs.
#pragma once

#include <atomic>
#include <string>

namespace iscsilib::target {

class CSessionParameters {
public:
    // The MaxRecvDataSegmentLength the target declares: no PDU it receives in the full feature
    // phase carries more data.
    static constexpr unsigned long kTargetMaxRecvDataSegmentLength = 262144;

    CSessionParameters() = default;
    CSessionParameters(const CSessionParameters&) = delete;
    CSessionParameters& operator=(const CSessionParameters&) = delete;

    // The answer to a key, or empty for a key the target does not answer.
    std::string GetGlobalSetting(const std::string& key) const;
    // Replaces value (the initiator's offer) with the answer; true when there is one to send.
    // Records MaxRecvDataSegmentLength.
    bool TryNegotiateParameter(const std::string& key, std::string& value);
    unsigned long GetInitiatorMaxRecvLength() const { return m_InitiatorMaxRecvLength; }

    // What the data flow obeys (RFC 3720, section 12). Read by SCSI commands on the receiving
    // and session threads.
    // The largest Data-In sequence and the largest R2T.
    unsigned long GetMaxBurstLength() const { return m_MaxBurstLength; }
    // The most unsolicited data (here: immediate data) one write may carry.
    unsigned long GetFirstBurstLength() const { return m_FirstBurstLength; }
    bool IsImmediateDataAllowed() const { return m_ImmediateData; }

private:
    std::atomic<unsigned long> m_InitiatorMaxRecvLength{8192};
    std::atomic<unsigned long> m_MaxBurstLength{262144};
    std::atomic<unsigned long> m_FirstBurstLength{65536};
    std::atomic<bool> m_ImmediateData{true};
};

}  // namespace iscsilib::target
