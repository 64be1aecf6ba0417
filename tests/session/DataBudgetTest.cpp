#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "iscsilib/session/DataBudget.h"

namespace iscsilib::target {
namespace {

constexpr std::uint64_t kMiB = 1u << 20;

// Sessions that never let go take all they may, one 1 MiB command after the other: none holds
// more than an equal part among those holding, and a new session's 4 KiB command is admitted
// however many there are; only the floor goes beyond the bound.
TEST(DataBudget, SessionsThatNeverReleaseLeaveRoomForAFreshOne) {
    CDataBudget budget(16 * kMiB, 256u << 10);
    std::vector<int> sessions(40);
    std::uint64_t held = 0;
    for (std::size_t s = 0; s < sessions.size(); ++s) {
        const CDataBudget::SHolder holder{&sessions[s],
                                          "iqn.2026-01.org.example:s" + std::to_string(s)};
        std::uint64_t own = 0;
        while (budget.TryReserve(kMiB, holder)) {
            own += kMiB;
        }
        while (budget.TryReserve(4096, holder)) {  // the floor, or what is left of the share
            own += 4096;
        }
        held += own;
        EXPECT_LE(own, std::max<std::uint64_t>(16 * kMiB / (s + 1), 256u << 10)) << "session " << s;
        int fresh = 0;
        EXPECT_TRUE(budget.TryReserve(4096, {&fresh, "iqn.2026-01.org.example:fresh"}))
            << "after " << s + 1 << " sessions";
        budget.Release(4096, {&fresh, "iqn.2026-01.org.example:fresh"});
    }
    EXPECT_EQ(budget.GetReserved(), held);
    EXPECT_LE(held, 16 * kMiB + sessions.size() * (256u << 10));
}

// One initiator is bounded across its sessions as one session is, and what it releases is
// free again for everyone.
TEST(DataBudget, AnInitiatorsSessionsShareOneShare) {
    CDataBudget budget(16 * kMiB, 0);
    int a = 0;
    int b = 0;
    int other = 0;
    const std::string host = "iqn.2026-01.org.example:host";
    const std::string otherHost = "iqn.2026-01.org.example:other";
    EXPECT_TRUE(budget.TryReserve(10 * kMiB, {&a, host}));
    // Beside it, another initiator takes up to half.
    EXPECT_TRUE(budget.TryReserve(6 * kMiB, {&other, otherHost}));
    // The first initiator's second session: two sessions hold, three would, but the initiator
    // holds more than its half already.
    EXPECT_FALSE(budget.TryReserve(kMiB, {&b, host}));
    budget.Release(10 * kMiB, {&a, host});
    EXPECT_TRUE(budget.TryReserve(2 * kMiB, {&b, host}));
    EXPECT_FALSE(budget.TryReserve(7 * kMiB, {&b, host})) << "more than its half";
    EXPECT_EQ(budget.GetReserved(), 8 * kMiB);
    // A command larger than any share runs when nothing else is held.
    CDataBudget empty(kMiB, 0);
    EXPECT_TRUE(empty.TryReserve(64 * kMiB));
    EXPECT_FALSE(empty.TryReserve(1, {&a, host}));
    empty.Release(64 * kMiB);
    EXPECT_EQ(empty.GetReserved(), 0u);
}

}  // namespace
}  // namespace iscsilib::target
