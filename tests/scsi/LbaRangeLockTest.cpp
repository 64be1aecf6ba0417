#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <memory>

#include <iscsilib/ScsiExc.h>

#include "fakes/MemLunDevice.h"
#include "iscsilib/scsi/LbaRangeLock.h"

namespace iscsilib::target {
namespace {

using namespace std::chrono_literals;

// Whether the reservation is still waiting: given a moment, a granted one would be done.
bool Waits(std::future<void>& reservation) {
    return reservation.wait_for(50ms) == std::future_status::timeout;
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
    EXPECT_TRUE(Waits(exclusive));
    first.reset();
    EXPECT_TRUE(Waits(exclusive));  // still overlaps the second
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
    EXPECT_EQ(compareStarted.wait_for(50ms), std::future_status::timeout);
    // A write that arrives now waits behind the compare, so writes cannot starve it.
    auto laterWrite = std::async(
        std::launch::async, [&] { const auto guard = CLbaRangeLock::Reserve(lock, 0, 1, false); });
    EXPECT_TRUE(Waits(laterWrite));
    write.reset();
    compareStarted.wait();
    EXPECT_TRUE(Waits(laterWrite));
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
