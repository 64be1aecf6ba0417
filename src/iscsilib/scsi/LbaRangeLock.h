// CLbaRangeLock: reservations of block ranges of one logical unit, which make COMPARE AND WRITE
// atomic (SBC-3 5.2) against every other command that changes an overlapping range, from any
// session. Commands that change blocks reserve their range shared, so they still run side by
// side; COMPARE AND WRITE reserves it exclusively. Reservations are granted in arrival order
// among overlapping ranges, so a stream of writes cannot starve a COMPARE AND WRITE.
//
// This is the one place where the library waits on something held across calls of a logical
// unit: the lock's mutex itself is held only to look at the reservations, never while the unit
// is called, and every wait is bounded. Callers that must not wait (the event loops) queue
// their reservation with ReserveOrQueue and go on; the release that lets it through hands it
// over.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "iscsilib/ILunDevice.h"
#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/CompletionDeadlines.h"

namespace iscsilib::target {

class CLbaRangeLock : public std::enable_shared_from_this<CLbaRangeLock> {
    struct SQueued;
    struct SReservation {
        std::uint64_t First;
        std::uint64_t End;  // one past the last block
        bool Exclusive;
        std::shared_ptr<SQueued> Queued;  // set while a ReserveOrQueue reservation waits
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
    // The same without waiting and without giving up: the reservation when nothing conflicts
    // (granted and refused are then never called); otherwise it is queued in arrival order
    // and empty is returned. Exactly one of the two then runs, once: granted with the
    // reservation, on the thread whose release let it through, or refused when the wait limit
    // passes first, on CCompletionDeadlines' thread. Neither may block or take this lock's
    // reservations in a way that waits.
    static std::optional<CGuard> ReserveOrQueue(const std::shared_ptr<CLbaRangeLock>& lock,
                                                std::uint64_t first,
                                                std::uint64_t count,
                                                bool exclusive,
                                                std::function<void(CGuard)> granted,
                                                std::function<void(const CScsiExc&)> refused);

    // Reservations waiting for an earlier conflicting one to go: the state in which a waiter
    // can be seen blocked.
    std::size_t GetWaitingCount() const;

private:
    struct SQueued {
        std::function<void(CGuard)> Granted;
        std::function<void(const CScsiExc&)> Refused;
        CCompletionDeadlines::Entry Deadline;  // set under m_Mutex before anyone can grant
    };
    using Grants =
        std::vector<std::pair<std::list<SReservation>::iterator, std::shared_ptr<SQueued>>>;

    bool MayProceed(std::list<SReservation>::const_iterator at) const;
    // Takes at out (under m_Mutex) and returns the queued reservations that may go now.
    Grants EraseLocked(std::list<SReservation>::iterator at);
    // Outside m_Mutex: wakes the waiting Reserve calls and hands the grants over.
    void Hand(Grants grants);
    void Release(std::list<SReservation>::iterator at);
    // A queued reservation's wait limit passed.
    void Expire(const std::shared_ptr<SQueued>& queued, std::uint64_t first, std::uint64_t count);

    const std::chrono::milliseconds m_WaitLimit;
    mutable std::mutex m_Mutex;
    std::condition_variable m_Released;
    std::list<SReservation> m_Reservations;  // arrival order, granted or waiting; guarded
};

}  // namespace iscsilib::target
