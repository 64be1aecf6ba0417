/*
 * Keeps the registered targets in a map keyed by normalized name, so adding, finding and removing
 * agree whatever the letter case. One mutex guards the map, and each target's m_Registered flag is
 * changed under it together with the entry.
 */
#include "iscsilib/connection/TargetsList.h"

#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

void CTargetsList::AddTarget(std::shared_ptr<CIscsiTarget> target) {
    const std::string& name = target->GetTargetName();
    CIscsiName::CheckTargetName(name);
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    // On a duplicate, emplace leaves the existing entry alone, and the throw comes before the new
    // target is marked registered.
    if (!m_Targets.emplace(CIscsiName::Normalize(name), target).second) {
        throw exc::CRuntimeExc("ISCSI target [%1] has already been registered.", name);
    }
    target->m_Registered = true;
}

void CTargetsList::RemoveTarget(const std::string& name) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Targets.find(CIscsiName::Normalize(name));
    if (it == m_Targets.end()) {
        throw exc::CRuntimeExc("ISCSI target [%1] not found.", name);
    }
    // Cleared before the erase, which invalidates the iterator and may release the last reference.
    it->second->m_Registered = false;
    m_Targets.erase(it);
}

std::shared_ptr<CIscsiTarget> CTargetsList::GetTarget(const std::string& name) const {
    // FindTarget takes the non-recursive mutex, so it must not be held here.
    auto target = FindTarget(name);
    if (!target) {
        throw exc::CRuntimeExc("ISCSI target [%1] not found.", name);
    }
    return target;
}

std::shared_ptr<CIscsiTarget> CTargetsList::FindTarget(const std::string& name) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Targets.find(CIscsiName::Normalize(name));
    // The returned pointer shares ownership, so the target outlives a later removal.
    return it == m_Targets.end() ? nullptr : it->second;
}

void CTargetsList::EnumTargetNames(std::list<std::string>& names) const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    for (const auto& entry : m_Targets) {
        names.push_back(entry.second->GetTargetName());
    }
}

}  // namespace iscsilib::target
