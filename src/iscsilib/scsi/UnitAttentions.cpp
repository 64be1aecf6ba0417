/*
 * Keeps one entry per nexus key, with a count of attachments and a queue of waiting conditions, in
 * a map guarded by one mutex. Establish and EstablishForAll queue conditions through Add, Take and
 * Clear remove them, and Peek only looks. An entry lasts while it is attached or has something
 * waiting; Detach, Take and Clear erase it when neither holds. Entries that stay behind detached
 * are numbered, so that the oldest can be dropped beyond the limit.
 */
#include "iscsilib/scsi/UnitAttentions.h"

#include <algorithm>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/scsi/SharedState.h"

namespace iscsilib::target {

std::shared_ptr<CUnitAttentions> CUnitAttentions::ForUnit(const std::shared_ptr<ILunDevice>& unit) {
    return SharedStateFor<CUnitAttentions>(unit, unit->GetCapabilities().storageKey);
}

std::shared_ptr<CUnitAttentions> CUnitAttentions::ForTarget(
    const std::shared_ptr<CIscsiTarget>& target) {
    return SharedStateFor<CUnitAttentions>(target);
}

void CUnitAttentions::Attach(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // Finds the entry a returning nexus left behind, with its conditions still waiting, or creates
    // an empty one.
    ++m_Nexuses[nexus.Key()].Attached;
}

void CUnitAttentions::Detach(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Nexuses.find(nexus.Key());
    // A Detach without a matching Attach is ignored; the unsigned count would otherwise wrap below
    // zero.
    if (it == m_Nexuses.end() || it->second.Attached == 0) {
        return;
    }
    if (--it->second.Attached != 0) {
        return;
    }
    if (it->second.Waiting.empty()) {
        m_Nexuses.erase(it);
        return;
    }
    it->second.DetachedAt = ++m_Detaches;
    DropDetachedBeyondLimit();
}

void CUnitAttentions::Establish(const SItNexus& nexus, ECondition condition) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto inserted = m_Nexuses.emplace(nexus.Key(), SNexus{});
    SNexus& entry = inserted.first->second;
    if (inserted.second) {
        // A new entry has no attachment, so it takes its place in the dropping order as if it had
        // just detached. An existing entry keeps its number.
        entry.DetachedAt = ++m_Detaches;
    }
    Add(entry, condition);
    DropDetachedBeyondLimit();
}

void CUnitAttentions::EstablishForAll(ECondition condition, const SItNexus* except) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const std::string skip = except ? except->Key() : std::string();
    for (auto& entry : m_Nexuses) {
        // A detached nexus gets nothing here, even when its entry still holds older conditions.
        if (entry.second.Attached != 0 && (!except || entry.first != skip)) {
            Add(entry.second, condition);
        }
    }
}

std::optional<CUnitAttentions::ECondition> CUnitAttentions::Take(const SItNexus& nexus) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Nexuses.find(nexus.Key());
    if (it == m_Nexuses.end() || it->second.Waiting.empty()) {
        return std::nullopt;
    }
    const ECondition condition = it->second.Waiting.front();
    it->second.Waiting.pop_front();
    if (it->second.Waiting.empty() && it->second.Attached == 0) {
        m_Nexuses.erase(it);
    }
    return condition;
}

std::optional<CUnitAttentions::ECondition> CUnitAttentions::Peek(const SItNexus& nexus) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Nexuses.find(nexus.Key());
    if (it == m_Nexuses.end() || it->second.Waiting.empty()) {
        return std::nullopt;
    }
    return it->second.Waiting.front();
}

void CUnitAttentions::Clear(const SItNexus& nexus, ECondition condition) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Nexuses.find(nexus.Key());
    if (it == m_Nexuses.end()) {
        return;
    }
    auto& waiting = it->second.Waiting;
    waiting.erase(std::remove(waiting.begin(), waiting.end(), condition), waiting.end());
    if (waiting.empty() && it->second.Attached == 0) {
        m_Nexuses.erase(it);
    }
}

void CUnitAttentions::Add(SNexus& entry, ECondition condition) {
    // When the queue is full or the kind already waits, the new condition is dropped and those
    // queued keep their order.
    if (entry.Waiting.size() < kMaxPerNexus &&
        std::find(entry.Waiting.begin(), entry.Waiting.end(), condition) == entry.Waiting.end()) {
        entry.Waiting.push_back(condition);
    }
}

void CUnitAttentions::DropDetachedBeyondLimit() {
    std::size_t detached = 0;
    for (const auto& entry : m_Nexuses) {
        detached += entry.second.Attached == 0;
    }
    // Both callers add at most one detached entry, so 257 of them lose one. The newest has the
    // highest number and stays; attached entries are not candidates.
    while (detached > kMaxDetached) {
        auto oldest = m_Nexuses.end();
        for (auto it = m_Nexuses.begin(); it != m_Nexuses.end(); ++it) {
            if (it->second.Attached == 0 &&
                (oldest == m_Nexuses.end() || it->second.DetachedAt < oldest->second.DetachedAt)) {
                oldest = it;
            }
        }
        m_Nexuses.erase(oldest);
        --detached;
    }
}

}  // namespace iscsilib::target
