#include "iscsilib/scsi/LbaRangeLock.h"

#include <algorithm>
#include <map>
#include <string>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

CLbaRangeLock::CGuard::CGuard(CGuard&& other) noexcept
    : m_Lock(std::move(other.m_Lock)), m_At(other.m_At) {
    other.m_Lock.reset();
}

CLbaRangeLock::CGuard::~CGuard() {
    if (m_Lock) {
        m_Lock->Release(m_At);
    }
}

namespace {

// The lock under key in locks, created when nobody holds one. Entries of locks that are gone
// are dropped as new ones come, so a map follows the locks in use.
template <class Key>
std::shared_ptr<CLbaRangeLock> FindOrCreate(std::map<Key, std::weak_ptr<CLbaRangeLock>>& locks,
                                            const Key& key) {
    const auto it = locks.find(key);
    if (it != locks.end()) {
        if (auto existing = it->second.lock()) {
            return existing;
        }
    }
    for (auto entry = locks.begin(); entry != locks.end();) {
        entry = entry->second.expired() ? locks.erase(entry) : std::next(entry);
    }
    auto created = std::make_shared<CLbaRangeLock>();
    locks[key] = created;
    return created;
}

}  // namespace

std::shared_ptr<CLbaRangeLock> CLbaRangeLock::ForUnit(const std::shared_ptr<ILunDevice>& unit) {
    // A unit that names its storage shares the lock with every unit of that name; one that
    // does not is its own storage, found by its address. A lock lives while someone holds it,
    // and nobody does once its last reservation is gone, so a new object at a reused address
    // (or a new unit under a reused name) finds no stale reservations.
    const std::string key = unit->GetCapabilities().storageKey;
    static std::mutex s_Mutex;
    static std::map<std::string, std::weak_ptr<CLbaRangeLock>> s_Named;    // guarded by s_Mutex
    static std::map<const void*, std::weak_ptr<CLbaRangeLock>> s_Unnamed;  // guarded by s_Mutex

    std::lock_guard<std::mutex> lock(s_Mutex);
    return key.empty() ? FindOrCreate(s_Unnamed, static_cast<const void*>(unit.get()))
                       : FindOrCreate(s_Named, key);
}

bool CLbaRangeLock::MayProceed(std::list<SReservation>::const_iterator at) const {
    for (auto earlier = m_Reservations.begin(); earlier != at; ++earlier) {
        const bool overlap = earlier->First < at->End && at->First < earlier->End;
        if (overlap && (earlier->Exclusive || at->Exclusive)) {
            return false;
        }
    }
    return true;
}

CLbaRangeLock::CGuard CLbaRangeLock::Reserve(const std::shared_ptr<CLbaRangeLock>& lock,
                                             std::uint64_t first,
                                             std::uint64_t count,
                                             bool exclusive) {
    if (count == 0) {
        return CGuard();
    }
    std::unique_lock<std::mutex> guard(lock->m_Mutex);
    const auto at = lock->m_Reservations.insert(lock->m_Reservations.end(),
                                                SReservation{first, first + count, exclusive, {}});
    if (!lock->m_Released.wait_for(guard, lock->m_WaitLimit,
                                   [&] { return lock->MayProceed(at); })) {
        // A later reservation may have waited behind this one.
        Grants grants = lock->EraseLocked(at);
        guard.unlock();
        lock->Hand(std::move(grants));
        throw CScsiExc(CScsiExc::LogicalUnitFailure,
                       "Blocks from [%1] on, [%2] of them, stayed reserved by another command.",
                       util::str(first), util::str(count));
    }
    return CGuard(lock, at);
}

std::size_t CLbaRangeLock::GetWaitingCount() const {
    std::lock_guard<std::mutex> guard(m_Mutex);
    std::size_t waiting = 0;
    for (auto at = m_Reservations.begin(); at != m_Reservations.end(); ++at) {
        waiting += MayProceed(at) ? 0 : 1;
    }
    return waiting;
}

std::optional<CLbaRangeLock::CGuard> CLbaRangeLock::ReserveOrQueue(
    const std::shared_ptr<CLbaRangeLock>& lock,
    std::uint64_t first,
    std::uint64_t count,
    bool exclusive,
    std::function<void(CGuard)> granted,
    std::function<void(const CScsiExc&)> refused) {
    if (count == 0) {
        return CGuard();
    }
    std::lock_guard<std::mutex> guard(lock->m_Mutex);
    const auto at = lock->m_Reservations.insert(lock->m_Reservations.end(),
                                                SReservation{first, first + count, exclusive, {}});
    if (lock->MayProceed(at)) {
        return CGuard(lock, at);
    }
    auto queued = std::make_shared<SQueued>();
    queued->Granted = std::move(granted);
    queued->Refused = std::move(refused);
    // The entry keeps the lock while the reservation waits; a grant cancels it.
    queued->Deadline = CCompletionDeadlines::Instance().Add(
        CCompletionDeadlines::Clock::now() + lock->m_WaitLimit,
        [lock, queued, first, count] { lock->Expire(queued, first, count); });
    at->Queued = std::move(queued);
    return std::nullopt;
}

CLbaRangeLock::Grants CLbaRangeLock::EraseLocked(std::list<SReservation>::iterator at) {
    m_Reservations.erase(at);
    Grants grants;
    for (auto it = m_Reservations.begin(); it != m_Reservations.end(); ++it) {
        // A queued reservation granted here counts as granted for the ones after it, as it
        // did while it waited: one pass finds all that may go.
        if (it->Queued && MayProceed(it)) {
            grants.emplace_back(it, std::move(it->Queued));
            it->Queued.reset();
        }
    }
    return grants;
}

void CLbaRangeLock::Hand(Grants grants) {
    m_Released.notify_all();
    for (auto& grant : grants) {
        CCompletionDeadlines::Instance().Cancel(grant.second->Deadline);
        auto granted = std::move(grant.second->Granted);
        grant.second->Refused = nullptr;
        granted(CGuard(shared_from_this(), grant.first));
    }
}

void CLbaRangeLock::Release(std::list<SReservation>::iterator at) {
    Grants grants;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        grants = EraseLocked(at);
    }
    Hand(std::move(grants));
}

void CLbaRangeLock::Expire(const std::shared_ptr<SQueued>& queued,
                           std::uint64_t first,
                           std::uint64_t count) {
    Grants grants;
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        const auto at =
            std::find_if(m_Reservations.begin(), m_Reservations.end(),
                         [&](const SReservation& each) { return each.Queued == queued; });
        if (at == m_Reservations.end()) {
            return;  // granted meanwhile
        }
        grants = EraseLocked(at);
    }
    Hand(std::move(grants));
    auto refused = std::move(queued->Refused);
    queued->Granted = nullptr;
    refused(CScsiExc(CScsiExc::LogicalUnitFailure,
                     "Blocks from [%1] on, [%2] of them, stayed reserved by another command.",
                     util::str(first), util::str(count)));
}

}  // namespace iscsilib::target
