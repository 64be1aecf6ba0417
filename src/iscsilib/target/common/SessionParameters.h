// CSessionParameters: the target's fixed answers to the login keys it knows, and the
// MaxRecvDataSegmentLength the initiator declared. Used by the login negotiation on the
// session thread; the declared length is also read by SCSI commands to size Data-In PDUs.
#pragma once

#include <atomic>
#include <string>

namespace iscsilib::target {

class CSessionParameters {
public:
    CSessionParameters() = default;
    CSessionParameters(const CSessionParameters&) = delete;
    CSessionParameters& operator=(const CSessionParameters&) = delete;

    // The answer to a key, or empty for a key the target does not answer.
    std::string GetGlobalSetting(const std::string& key) const;
    // Replaces value (the initiator's offer) with the answer; true when there is one to send.
    // Records MaxRecvDataSegmentLength.
    bool TryNegotiateParameter(const std::string& key, std::string& value);
    unsigned long GetInitiatorMaxRecvLength() const { return m_InitiatorMaxRecvLength; }

private:
    std::atomic<unsigned long> m_InitiatorMaxRecvLength{8192};
};

}  // namespace iscsilib::target
