// CLbaRangeLock: reservations of block ranges of one logical unit, which make COMPARE AND WRITE
// atomic (SBC-3 5.2) against every other command that changes an overlapping range, from any
// session. Commands that change blocks reserve their range shared, so they still run side by
// side; COMPARE AND WRITE reserves it exclusively. Reservations are granted in arrival order
// among overlapping ranges, so a stream of writes cannot starve a COMPARE AND WRITE.
//
// This is the one place where the library waits on something held across calls of a logical
// unit: the lock's mutex itself is held only to look at the reservations, never while the unit
// is called, and every wait is bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>

#include "iscsilib/ILunDevice.h"

namespace iscsilib::target {

class CLbaRangeLock {
    struct SReservation {
        std::uint64_t First;
        std::uint64_t End;  // one past the last block
        bool Exclusive;
    };

public:
    // Releases its reservation when destroyed.
    class CGuard {
    public:
        CGuard() = default;
        CGuard(CGuard&& other) noexcept;
        CGuard& operator=(CGuard&&) = delete;
        CGuard(const CGuard&) = delete;
        ~CGuard();

    private:
        friend class CLbaRangeLock;
        CGuard(std::shared_ptr<CLbaRangeLock> lock, std::list<SReservation>::iterator at)
            : m_Lock(std::move(lock)), m_At(at) {}

        std::shared_ptr<CLbaRangeLock> m_Lock;  // null when nothing is reserved
        std::list<SReservation>::iterator m_At;
    };

    explicit CLbaRangeLock(std::chrono::milliseconds waitLimit = std::chrono::seconds(30))
        : m_WaitLimit(waitLimit) {}
    CLbaRangeLock(const CLbaRangeLock&) = delete;
    CLbaRangeLock& operator=(const CLbaRangeLock&) = delete;

    // The reservations of a unit's storage: the same object for every unit that reports the
    // same storage key (for a unit without key: for the same unit object), from every session
    // and target, while any reservation or holder of it exists.
    static std::shared_ptr<CLbaRangeLock> ForUnit(const std::shared_ptr<ILunDevice>& unit);

    // Reserves blocks first .. first + count - 1, waiting while an earlier overlapping
    // reservation conflicts (either one exclusive). A count of zero reserves nothing. A wait
    // longer than the limit raises CScsiExc(LogicalUnitFailure).
    static CGuard Reserve(const std::shared_ptr<CLbaRangeLock>& lock,
                          std::uint64_t first,
                          std::uint64_t count,
                          bool exclusive);
    // The same without waiting: empty (and nothing reserved) when it would have to wait. For
    // callers that must not block, which then take the waiting way.
    static std::optional<CGuard> TryReserve(const std::shared_ptr<CLbaRangeLock>& lock,
                                            std::uint64_t first,
                                            std::uint64_t count,
                                            bool exclusive);

    // Reservations waiting for an earlier conflicting one to go: the state in which a waiter
    // can be seen blocked.
    std::size_t GetWaitingCount() const;

private:
    bool MayProceed(std::list<SReservation>::const_iterator at) const;
    void Release(std::list<SReservation>::iterator at);

    const std::chrono::milliseconds m_WaitLimit;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Released;
    std::list<SReservation> m_Reservations;  // arrival order, granted or waiting; guarded
};

}  // namespace iscsilib::target
