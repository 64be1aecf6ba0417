// CSessionParameters: the login negotiation of one session (RFC 3720, sections 5.2 and 12) and
// what it agreed. Each key the initiator offers is answered with the result function of that
// key over the offer and the target's own value; the results that shape the data flow are
// kept here. Negotiated by the login phase on the connection's loop; read by SCSI commands on
// the receiving and connection's loops.
#pragma once

#include <atomic>
#include <string>
#include <utility>
#include <vector>

namespace iscsilib::target {

// What the target accepts of the keys that change the data flow: the host's choice, cut to
// what the connection's data path can do. The defaults are the narrowest profile: no
// digests, InitialR2T=Yes, one R2T outstanding per write, immediate data accepted.
struct SNegotiationLimits {
    bool headerDigest = false;         // CRC32C accepted for HeaderDigest
    bool dataDigest = false;           // CRC32C accepted for DataDigest
    bool requireHeaderDigest = false;  // None refused for HeaderDigest
    bool requireDataDigest = false;    // None refused for DataDigest
    bool immediateData = true;         // ImmediateData=Yes accepted
    bool unsolicitedData = false;      // InitialR2T=No accepted
    unsigned long maxOutstandingR2T = 1;
    // The target's FirstBurstLength; the result is the smaller of this and the initiator's.
    unsigned long firstBurstLength = 65536;
};

class CSessionParameters {
public:
    // The MaxRecvDataSegmentLength the target declares: no PDU it receives in the full feature
    // phase carries more data.
    static constexpr unsigned long kTargetMaxRecvDataSegmentLength = 262144;
    // The target's own offer of MaxBurstLength; the result is at most this.
    static constexpr unsigned long kTargetMaxBurstLength = 262144;

    explicit CSessionParameters(const SNegotiationLimits& limits = SNegotiationLimits{})
        : m_Limits(limits) {}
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
    // InitialR2T: true when every Data-Out answers an R2T; false when a write may send up
    // to FirstBurstLength unsolicited (immediate data included).
    bool IsInitialR2T() const { return m_InitialR2T; }
    unsigned long GetMaxOutstandingR2T() const { return m_MaxOutstandingR2T; }
    // CRC32C after every header, and after every data segment.
    bool HasHeaderDigest() const { return m_HeaderDigest; }
    bool HasDataDigest() const { return m_DataDigest; }

    const SNegotiationLimits& GetLimits() const { return m_Limits; }
    // The results above as key and value, for the host's list of sessions.
    std::vector<std::pair<std::string, std::string>> Describe() const;

private:
    // The target's own value of a key, for the keys whose value follows from the limits.
    std::string TargetValue(const std::string& key, const std::string& fixed) const;

    const SNegotiationLimits m_Limits;
    std::atomic<unsigned long> m_InitiatorMaxRecvLength{8192};
    std::atomic<unsigned long> m_MaxBurstLength{kTargetMaxBurstLength};
    // Until a key is negotiated its result is the RFC's default.
    std::atomic<unsigned long> m_FirstBurstLength{65536};
    std::atomic<bool> m_ImmediateData{true};
    std::atomic<bool> m_InitialR2T{true};
    std::atomic<unsigned long> m_MaxOutstandingR2T{1};
    std::atomic<bool> m_HeaderDigest{false};
    std::atomic<bool> m_DataDigest{false};
};

}  // namespace iscsilib::target
