#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <thread>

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

TEST(LbaRangeLock, OneLockPerUnitForAsLongAsItLives) {
    auto unit = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    auto other = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    const auto lock = CLbaRangeLock::ForUnit(unit);
    EXPECT_EQ(CLbaRangeLock::ForUnit(unit), lock);
    EXPECT_NE(CLbaRangeLock::ForUnit(other), lock);
}

}  // namespace
}  // namespace iscsilib::target
