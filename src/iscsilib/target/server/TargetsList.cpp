/*
 * A mutex-guarded registry of targets keyed by name. Lookups hand out shared pointers, so a target
 * removed here lives on for callers that already hold it.
 */
#include "iscsilib/target/server/TargetsList.h"

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

void CTargetsList::AddTarget(std::shared_ptr<CIscsiTarget> target) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const std::string& name = target->GetTargetName();
    if (m_Targets.count(name) != 0) {
        throw exc::CRuntimeExc("ISCSI target [%1] has already been registered.", name);
    }
    // The name stays usable after the move, because moving the pointer leaves the target itself in
    // place.
    m_Targets.emplace(name, std::move(target));
}

void CTargetsList::RemoveTarget(const std::string& name) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Targets.erase(name) == 0) {
        throw exc::CRuntimeExc("ISCSI target [%1] not found.", name);
    }
}

// Takes no lock itself: FindTarget locks m_Mutex, which is not recursive, so locking here too
// would deadlock.
std::shared_ptr<CIscsiTarget> CTargetsList::GetTarget(const std::string& name) const {
    auto target = FindTarget(name);
    if (!target) {
        throw exc::CRuntimeExc("ISCSI target [%1] not found.", name);
    }
    return target;
}

std::shared_ptr<CIscsiTarget> CTargetsList::FindTarget(const std::string& name) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Targets.find(name);
    return it == m_Targets.end() ? nullptr : it->second;
}

// Appends to names without clearing what the caller already has there.
void CTargetsList::EnumTargetNames(std::list<std::string>& names) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    for (const auto& entry : m_Targets) {
        names.push_back(entry.first);
    }
}

}  // namespace iscsilib::target
