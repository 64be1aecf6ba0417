// SharedStateFor: one State object per live owner (a logical unit, a target), the same for every
// session and target that reaches the owner, for as long as an owner lives. Owners that give the
// same non-empty name (units over one storage, SLunCapabilities::storageKey) share one State;
// an owner without a name is its own. States whose owners are all gone are dropped as new ones
// come, so a new object at a reused address starts afresh. Safe to call from any thread.
#pragma once

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace iscsilib::target {

template <class State, class Owner>
std::shared_ptr<State> SharedStateFor(const std::shared_ptr<Owner>& owner,
                                      const std::string& name = std::string()) {
    struct SEntry {
        std::vector<std::weak_ptr<Owner>> Owners;
        std::shared_ptr<State> Value;
    };
    static std::mutex s_Mutex;
    // By name, or by address for owners without one; guarded by s_Mutex.
    static std::map<std::pair<std::string, const void*>, SEntry> s_States;

    const auto alive = [](const SEntry& entry) {
        return std::any_of(entry.Owners.begin(), entry.Owners.end(),
                           [](const std::weak_ptr<Owner>& o) { return !o.expired(); });
    };
    const std::pair<std::string, const void*> key{
        name, name.empty() ? static_cast<const void*>(owner.get()) : nullptr};
    std::lock_guard<std::mutex> lock(s_Mutex);
    const auto it = s_States.find(key);
    if (it != s_States.end() && alive(it->second)) {
        auto& owners = it->second.Owners;
        if (std::none_of(owners.begin(), owners.end(),
                         [&owner](const std::weak_ptr<Owner>& o) { return o.lock() == owner; })) {
            owners.push_back(owner);
        }
        return it->second.Value;
    }
    for (auto entry = s_States.begin(); entry != s_States.end();) {
        entry = alive(entry->second) ? std::next(entry) : s_States.erase(entry);
    }
    auto created = std::make_shared<State>();
    s_States[key] = SEntry{{owner}, created};
    return created;
}

}  // namespace iscsilib::target
