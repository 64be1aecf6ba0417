// CTargetsList: the registered targets by name. Names are checked when a target is added and
// compared case-insensitively (CIscsiName); they are listed in the order of their lower-case
// form, as registered. Safe to use from any thread.
#pragma once

#include <list>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/IscsiTarget.h"

namespace iscsilib::target {

class CTargetsList {
public:
    CTargetsList() = default;
    CTargetsList(const CTargetsList&) = delete;
    CTargetsList& operator=(const CTargetsList&) = delete;

    // Raises "Invalid iSCSI target name [%1]: %2." for a name that is not an iSCSI name, and
    // "ISCSI target [%1] has already been registered." for a name in use (in any letter case).
    void AddTarget(std::shared_ptr<CIscsiTarget> target);
    // Raises "ISCSI target [%1] not found." for an unknown name.
    void RemoveTarget(const std::string& name);
    std::shared_ptr<CIscsiTarget> GetTarget(const std::string& name) const;
    // An empty pointer for an unknown name.
    std::shared_ptr<CIscsiTarget> FindTarget(const std::string& name) const;
    // Appends every name as registered, in ascending order of the lower-case form; the list is
    // not cleared.
    void EnumTargetNames(std::list<std::string>& names) const;

private:
    mutable boost::mutex m_Mutex;
    // By the lower-case form of the name; guarded by m_Mutex.
    std::map<std::string, std::shared_ptr<CIscsiTarget>> m_Targets;
};

}  // namespace iscsilib::target
