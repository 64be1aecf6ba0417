#include <chrono>
#include <condition_variable>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/ScsiExc.h>

#include "fakes/MemLunDevice.h"
#include "iscsilib/scsi/LbaRangeLock.h"

namespace iscsilib::target {
namespace {

using namespace std::chrono_literals;

// Whether the reservation waits: not done, once the lock counts as many waiting as it should
// (at most 10 s later). A reservation granted when it should wait is done instead, or is not
// counted.
bool Waits(const std::shared_ptr<CLbaRangeLock>& lock,
           std::future<void>& reservation,
           std::size_t waiting = 1) {
    const auto until = std::chrono::steady_clock::now() + 10s;
    while (std::chrono::steady_clock::now() < until &&
           reservation.wait_for(0ms) != std::future_status::ready) {
        if (lock->GetWaitingCount() == waiting) {
            return reservation.wait_for(0ms) != std::future_status::ready;
        }
        std::this_thread::yield();
    }
    return false;
}

TEST(LbaRangeLock, ExclusiveReservationWaitsForOverlappingOnesOnly) {
    auto lock = std::make_shared<CLbaRangeLock>();
    auto first =
        std::make_unique<CLbaRangeLock::CGuard>(CLbaRangeLock::Reserve(lock, 0, 10, false));
    auto second =
        std::make_unique<CLbaRangeLock::CGuard>(CLbaRangeLock::Reserve(lock, 5, 10, false));
    { const auto apart = CLbaRangeLock::Reserve(lock, 15, 5, true); }  // granted at once

    auto exclusive = std::async(
        std::launch::async, [&] { const auto guard = CLbaRangeLock::Reserve(lock, 9, 1, true); });
    EXPECT_TRUE(Waits(lock, exclusive));
    first.reset();
    EXPECT_TRUE(Waits(lock, exclusive));  // still overlaps the second
    second.reset();
    exclusive.get();
}

TEST(LbaRangeLock, LaterReservationsQueueBehindAWaitingExclusiveOne) {
    auto lock = std::make_shared<CLbaRangeLock>();
    auto write = std::make_unique<CLbaRangeLock::CGuard>(CLbaRangeLock::Reserve(lock, 0, 8, false));
    std::promise<void> compareHeld;
    std::promise<void> compareDone;
    auto compare = std::async(std::launch::async, [&] {
        const auto guard = CLbaRangeLock::Reserve(lock, 0, 1, true);
        compareHeld.set_value();
        compareDone.get_future().wait();
    });
    auto compareStarted = compareHeld.get_future();
    EXPECT_TRUE(Waits(lock, compareStarted));
    // A write that arrives now waits behind the compare, so writes cannot starve it.
    auto laterWrite = std::async(
        std::launch::async, [&] { const auto guard = CLbaRangeLock::Reserve(lock, 0, 1, false); });
    EXPECT_TRUE(Waits(lock, laterWrite, 2));
    write.reset();
    compareStarted.wait();
    EXPECT_TRUE(Waits(lock, laterWrite));
    compareDone.set_value();
    compare.get();
    laterWrite.get();
}

TEST(LbaRangeLock, BoundedWaitFailsAndLetsOthersGo) {
    auto lock = std::make_shared<CLbaRangeLock>(10ms);
    auto held = std::make_unique<CLbaRangeLock::CGuard>(CLbaRangeLock::Reserve(lock, 0, 8, true));
    try {
        (void)CLbaRangeLock::Reserve(lock, 4, 8, false);
        FAIL() << "the reservation was granted while an exclusive one held the range";
    } catch (const CScsiExc& e) {
        EXPECT_EQ(e.GetError(), CScsiExc::LogicalUnitFailure);
    }
    { const auto apart = CLbaRangeLock::Reserve(lock, 8, 8, true); }
    held.reset();
    { const auto again = CLbaRangeLock::Reserve(lock, 4, 8, true); }
}

// Queued reservations (the event loops' way): granted at once when nothing conflicts, else in
// arrival order on the thread whose release lets them through, mixed with waiting Reserve
// calls; one that waits too long is refused and lets the ones behind it go.
TEST(LbaRangeLock, QueuedReservationsAreHandedOverByTheRelease) {
    auto lock = std::make_shared<CLbaRangeLock>(200ms);
    std::vector<std::string> events;  // touched by this thread, and by the deadline's below
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::unique_ptr<CLbaRangeLock::CGuard>> granted;
    granted.reserve(16);  // grants arrive while an element is being reset
    auto note = [&](std::string event) {
        std::lock_guard<std::mutex> guard(mutex);
        events.push_back(std::move(event));
        changed.notify_all();
    };
    auto queue = [&](const std::string& name, std::uint64_t first, bool exclusive) {
        auto now = CLbaRangeLock::ReserveOrQueue(
            lock, first, 4, exclusive,
            [&, name](CLbaRangeLock::CGuard guard) {
                note(name + " granted");
                std::lock_guard<std::mutex> hold(mutex);
                granted.push_back(std::make_unique<CLbaRangeLock::CGuard>(std::move(guard)));
            },
            [&, name](const CScsiExc& e) {
                EXPECT_EQ(e.GetError(), CScsiExc::LogicalUnitFailure);
                note(name + " refused");
            });
        if (now) {
            note(name + " at once");
            granted.push_back(std::make_unique<CLbaRangeLock::CGuard>(std::move(*now)));
        }
    };
    queue("write", 0, false);
    queue("other write", 2, false);
    queue("compare", 0, true);      // behind both writes
    queue("late write", 3, false);  // behind the compare, so writes cannot starve it
    queue("apart", 100, true);
    EXPECT_EQ(lock->GetWaitingCount(), 2u);
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(events, (std::vector<std::string>{"write at once", "other write at once",
                                                    "apart at once"}));
        events.clear();
    }
    auto first = std::move(granted[0]);
    auto second = std::move(granted[1]);
    first.reset();
    EXPECT_TRUE(events.empty());                  // the other write still overlaps
    std::thread([&] { second.reset(); }).join();  // handed over on the releasing thread
    {
        std::lock_guard<std::mutex> guard(mutex);
        EXPECT_EQ(events, std::vector<std::string>{"compare granted"});
        events.clear();
    }
    granted.back().reset();  // the compare's release lets the late write go
    EXPECT_EQ(events, std::vector<std::string>{"late write granted"});
    events.clear();

    // Refused after the limit, on the deadline's thread; the reservation behind it goes then.
    const auto held =
        std::make_unique<CLbaRangeLock::CGuard>(CLbaRangeLock::Reserve(lock, 50, 4, false));
    queue("stuck compare", 50, true);
    queue("write behind it", 52, false);
    std::unique_lock<std::mutex> guard(mutex);
    ASSERT_TRUE(changed.wait_for(guard, 5s, [&] { return events.size() == 2; }));
    EXPECT_EQ(events,
              (std::vector<std::string>{"write behind it granted", "stuck compare refused"}));
    EXPECT_EQ(lock->GetWaitingCount(), 0u);
}

TEST(LbaRangeLock, OneLockPerUnitForAsLongAsItLives) {
    auto unit = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    auto other = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    const auto lock = CLbaRangeLock::ForUnit(unit);
    EXPECT_EQ(CLbaRangeLock::ForUnit(unit), lock);
    EXPECT_NE(CLbaRangeLock::ForUnit(other), lock);
}

}  // namespace
}  // namespace iscsilib::target
