// CSessionParameters: the login negotiation of one session (RFC 3720, sections 5.2 and 12) and
// what it agreed. Each key the initiator offers is answered with the result function of that
// key over the offer and the target's own value; the results that shape the data flow are
// kept here. Negotiated by the login phase on the session thread; read by SCSI commands on
// the receiving and session threads.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace iscsilib::target {

class CSessionParameters {
public:
    // The MaxRecvDataSegmentLength the target declares: no PDU it receives in the full feature
    // phase carries more data.
    static constexpr unsigned long kTargetMaxRecvDataSegmentLength = 262144;
    // The target's own offers of the burst lengths; the results are at most these.
    static constexpr unsigned long kTargetMaxBurstLength = 262144;
    static constexpr unsigned long kTargetFirstBurstLength = 65536;

    CSessionParameters() = default;
    CSessionParameters(const CSessionParameters&) = delete;
    CSessionParameters& operator=(const CSessionParameters&) = delete;

    // Replaces value (the initiator's offer) with the target's answer and records the result;
    // false when the key gets no answer (a declaration the target only takes note of). An offer
    // the target cannot accept is answered "Reject" and changes nothing; a key it does not know
    // is answered "NotUnderstood".
    bool TryNegotiateParameter(const std::string& key, std::string& value);

    // The initiator's MaxRecvDataSegmentLength: Data-In segments are at most this long.
    unsigned long GetInitiatorMaxRecvLength() const { return m_InitiatorMaxRecvLength; }
    // The largest Data-In sequence and the largest R2T.
    unsigned long GetMaxBurstLength() const { return m_MaxBurstLength; }
    // The most unsolicited data (here: immediate data) one write may carry; never more than
    // MaxBurstLength.
    unsigned long GetFirstBurstLength() const;
    bool IsImmediateDataAllowed() const { return m_ImmediateData; }
    // The results above as key and value, for the host's list of sessions.
    std::vector<std::pair<std::string, std::string>> Describe() const;

private:
    std::atomic<unsigned long> m_InitiatorMaxRecvLength{8192};
    std::atomic<unsigned long> m_MaxBurstLength{kTargetMaxBurstLength};
    std::atomic<unsigned long> m_FirstBurstLength{kTargetFirstBurstLength};
    std::atomic<bool> m_ImmediateData{true};
};

}  // namespace iscsilib::target
