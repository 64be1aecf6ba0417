/*
 * Keeps the login data and the abort callback that the connections of one session share. The
 * setters and getters of these fields take one mutex, and the getters return copies, so no
 * reference to a guarded string outlives the lock. The tag allocator and the negotiated parameters
 * are created with the session and stay the same objects for its whole life.
 */
#include "iscsilib/connection/SessionContext.h"

namespace iscsilib::target {

CSessionContext::CSessionContext(unsigned short tsih, const SNegotiationLimits& limits)
    : m_SessionId(tsih),
      m_TagAlloc(new CTargetTransferTagAllocator()),
      m_Parameters(new CSessionParameters(limits)) {}

void CSessionContext::SetInitiatorName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    m_InitiatorName = name;
}

void CSessionContext::SetTargetName(const std::string& name) {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    m_TargetName = name;
}

void CSessionContext::SetIsid(const std::string& isid) {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    m_Isid = isid;
}

std::string CSessionContext::GetInitiatorName() const {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    return m_InitiatorName;
}

std::string CSessionContext::GetTargetName() const {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    return m_TargetName;
}

std::string CSessionContext::GetIsid() const {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    return m_Isid;
}

void CSessionContext::SetNexusTaskAborter(NexusTaskAborter aborter) {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    m_Aborter = std::move(aborter);
}

void CSessionContext::AbortNexusTasks(const std::vector<SItNexus>& nexuses,
                                      const std::shared_ptr<ILunDevice>& unit) const {
    // The callback is copied under the lock and called after its release. It returns only once the
    // tasks have stopped, and a callback that read this session's names with the mutex held would
    // deadlock.
    NexusTaskAborter aborter;
    {
        std::lock_guard<std::mutex> lock(m_NamesMutex);
        aborter = m_Aborter;
    }
    if (aborter) {
        aborter(nexuses, unit);
    }
}

SItNexus CSessionContext::GetNexus() const {
    // Each getter locks the non-recursive mutex itself, so it must not be held here.
    return SItNexus::Make(GetInitiatorName(), GetIsid(), GetTargetName(), GetPortalGroupTag());
}

std::string CSessionContext::Describe() const {
    std::lock_guard<std::mutex> lock(m_NamesMutex);
    std::string text;
    if (!m_InitiatorName.empty()) {
        text += ", initiator [" + m_InitiatorName + "]";
    }
    if (!m_TargetName.empty()) {
        text += ", target [" + m_TargetName + "]";
    }
    // With only initiator "a" known and TSIH 5 the text is ", initiator [a], session [5]".
    return text + ", session [" + std::to_string(m_SessionId) + "]";
}

}  // namespace iscsilib::target
