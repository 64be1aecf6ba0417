#include "iscsilib/scsi/LbaRangeLock.h"

#include <map>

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

std::shared_ptr<CLbaRangeLock> CLbaRangeLock::ForUnit(const std::shared_ptr<ILunDevice>& unit) {
    struct SEntry {
        std::weak_ptr<ILunDevice> Unit;  // tells a live unit from a new one at the same address
        std::shared_ptr<CLbaRangeLock> Lock;
    };
    static std::mutex s_Mutex;
    static std::map<const ILunDevice*, SEntry> s_Locks;  // guarded by s_Mutex

    std::lock_guard<std::mutex> lock(s_Mutex);
    const auto it = s_Locks.find(unit.get());
    if (it != s_Locks.end() && !it->second.Unit.expired()) {
        return it->second.Lock;
    }
    // Entries of units that are gone are dropped as new units come, so the map follows the
    // units that live.
    for (auto entry = s_Locks.begin(); entry != s_Locks.end();) {
        entry = entry->second.Unit.expired() ? s_Locks.erase(entry) : std::next(entry);
    }
    auto created = std::make_shared<CLbaRangeLock>();
    s_Locks[unit.get()] = SEntry{unit, created};
    return created;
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
                                                SReservation{first, first + count, exclusive});
    if (!lock->m_Released.wait_for(guard, lock->m_WaitLimit,
                                   [&] { return lock->MayProceed(at); })) {
        lock->m_Reservations.erase(at);
        lock->m_Released.notify_all();  // a later reservation may have waited behind this one
        throw CScsiExc(CScsiExc::LogicalUnitFailure,
                       "Blocks from [%1] on, [%2] of them, stayed reserved by another command.",
                       util::str(first), util::str(count));
    }
    return CGuard(lock, at);
}

void CLbaRangeLock::Release(std::list<SReservation>::iterator at) {
    {
        std::lock_guard<std::mutex> guard(m_Mutex);
        m_Reservations.erase(at);
    }
    m_Released.notify_all();
}

}  // namespace iscsilib::target
