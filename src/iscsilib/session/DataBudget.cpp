/*
 * Admits byte reservations against a total and two per-holder maps, changed under one mutex so
 * that they agree. A request passes if nothing is reserved, if its session stays within the floor,
 * or if it fits both the limit and the fair shares. A release must repeat the bytes and holder of
 * its reservation; it wakes every waiter, and each must try again and may be refused again.
 */
#include "iscsilib/session/DataBudget.h"

#include <boost/thread/lock_guard.hpp>

namespace iscsilib::target {
namespace {

std::uint64_t HeldBy(const std::map<const void*, std::uint64_t>& held, const void* key) {
    const auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
}

std::uint64_t HeldBy(const std::map<std::string, std::uint64_t>& held, const std::string& key) {
    const auto it = held.find(key);
    return it == held.end() ? 0 : it->second;
}

template <class TMap, class TKey>
void Take(TMap& held, const TKey& key, std::uint64_t bytes) {
    auto it = held.find(key);
    if (it == held.end()) {
        return;
    }
    it->second -= bytes < it->second ? bytes : it->second;
    // Map sizes serve as holder counts, so an emptied entry must go or it would shrink everyone's
    // share.
    if (it->second == 0) {
        held.erase(it);
    }
}

// Whether a holder holding `own` may take `bytes` more: at most an equal part of the limit
// among the holders holding something (itself included).
bool WithinShare(std::uint64_t own, std::uint64_t bytes, std::size_t holders, std::uint64_t limit) {
    const std::uint64_t share = limit / (holders == 0 ? 1 : holders);
    // Subtracting after the first test avoids overflow. With limit 100 and two holders the share
    // is 50: a holder of 30 may take 20 more, not 21.
    return bytes <= share && own <= share - bytes;
}

}  // namespace

bool CDataBudget::TryReserve(std::uint64_t bytes, const SHolder& holder) {
    return TryReserve(bytes, holder, nullptr);
}

bool CDataBudget::TryReserve(std::uint64_t bytes,
                             const SHolder& holder,
                             std::function<void()> wake) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const std::uint64_t session = HeldBy(m_BySession, holder.session);
    const std::uint64_t initiator = HeldBy(m_ByInitiator, holder.initiator);
    const bool alone = m_Reserved == 0;
    const bool floor = bytes <= m_Floor && session <= m_Floor - bytes;
    const bool fits = bytes <= m_Limit && m_Reserved <= m_Limit - bytes;
    // A newcomer is not in the map yet, so it is added to the count.
    const std::size_t sessions = m_BySession.size() + (session == 0 ? 1 : 0);
    const std::size_t initiators = m_ByInitiator.size() + (initiator == 0 ? 1 : 0);
    const bool fair = WithinShare(session, bytes, sessions, m_Limit) &&
                      WithinShare(initiator, bytes, initiators, m_Limit);
    if (!alone && !floor && !(fits && fair)) {
        if (wake) {
            // Queued under the lock that covered the test, so no release can slip in between and
            // leave this waiter asleep.
            m_Waiters.push_back(std::move(wake));
        }
        return false;
    }
    m_Reserved += bytes;
    if (bytes != 0) {
        m_BySession[holder.session] += bytes;
        m_ByInitiator[holder.initiator] += bytes;
    }
    return true;
}

void CDataBudget::Release(std::uint64_t bytes, const SHolder& holder) {
    std::vector<std::function<void()>> waiters;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Reserved -= bytes;
        Take(m_BySession, holder.session, bytes);
        Take(m_ByInitiator, holder.initiator, bytes);
        // Swapped out so the callbacks run unlocked: one that calls TryReserve would otherwise
        // deadlock, and one queued meanwhile waits for the next release.
        waiters.swap(m_Waiters);
    }
    for (const auto& wake : waiters) {
        wake();
    }
}

std::uint64_t CDataBudget::GetReserved() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Reserved;
}

}  // namespace iscsilib::target
