// SharedStateFor: one State object per live key object (a logical unit, a target), the same
// for every session and target that reaches the key, for as long as the key lives. The state
// of units that are gone is dropped as new keys come. Safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>

namespace iscsilib::target {

template <class State, class Key>
std::shared_ptr<State> SharedStateFor(const std::shared_ptr<Key>& key) {
    struct SEntry {
        std::weak_ptr<Key> Owner;  // tells a live key from a new one at the same address
        std::shared_ptr<State> Value;
    };
    static std::mutex s_Mutex;
    static std::map<const Key*, SEntry> s_States;  // guarded by s_Mutex

    std::lock_guard<std::mutex> lock(s_Mutex);
    const auto it = s_States.find(key.get());
    if (it != s_States.end() && !it->second.Owner.expired()) {
        return it->second.Value;
    }
    for (auto entry = s_States.begin(); entry != s_States.end();) {
        entry = entry->second.Owner.expired() ? s_States.erase(entry) : std::next(entry);
    }
    auto created = std::make_shared<State>();
    s_States[key.get()] = SEntry{key, created};
    return created;
}

}  // namespace iscsilib::target
