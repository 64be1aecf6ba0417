/*
 * Checks the window of command serial numbers that a session accepts, from ExpCmdSN to MaxCmdSN,
 * and the counter of status serial numbers, with weight on the wrap at 2^32. Accepting a command
 * raises the lower end and executing it raises the upper end, so the window slides when both
 * happen and is used up when only the first does.
 */
#include <gtest/gtest.h>
#include <utility>

#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/target/common/StatSnCounter.h"
#include "iscsilib/target/session/CmdSnCounter.h"

namespace iscsilib::target {
namespace {

// The pair is ExpCmdSN first, MaxCmdSN second.
std::pair<unsigned int, unsigned int> Window(const CCmdSnCounter& counter) {
    std::pair<unsigned int, unsigned int> window;
    counter.Get(window.first, window.second);
    return window;
}

// FAIL returns from the function it stands in, which therefore has to return void.
void ExpectOverflow(const CCmdSnCounter& counter, unsigned int cmdSn) {
    try {
        counter.IsValidCommand(cmdSn);
        FAIL() << "no error for " << cmdSn;
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Unhandled command serial number overflow.");
    }
}

// A new session's window [N, N + 1], wherever N lies relative to the 2^32 wrap.
TEST(CmdSnCounter, NewWindowAcceptsExactlyTwoCommands) {
    // Unsigned sums wrap, so for 0xffffffff the window is 0xffffffff and 0, and for 0 the refused
    // n - 1 is 0xffffffff.
    for (const unsigned int n : {100u, 0u, 0xfffffffeu, 0xffffffffu, 0x7fffffffu}) {
        SCOPED_TRACE(n);
        CCmdSnCounter counter(n, 1);
        EXPECT_EQ(Window(counter), std::make_pair(n, n + 1));
        EXPECT_TRUE(counter.IsValidCommand(n));
        EXPECT_TRUE(counter.IsValidCommand(n + 1));
        EXPECT_FALSE(counter.IsValidCommand(n - 1));
        EXPECT_FALSE(counter.IsValidCommand(n + 2));
        EXPECT_FALSE(counter.IsValidCommand(n + 0x80000000u));  // half the number space away
    }
}

TEST(CmdSnCounter, OverrunWindowRaisesUntilMaxCmdSnMovesOn) {
    for (const unsigned int n : {100u, 0xffffffffu, 0xfffffffeu}) {
        SCOPED_TRACE(n);
        CCmdSnCounter counter(n, 1);
        counter.IncExpCmdSn();
        counter.IncExpCmdSn();  // two accepted, none executed: MaxCmdSN = ExpCmdSN - 1
        // From 100 the window is now 102 to 101, which is empty. The check raises for every number
        // tried instead of returning false.
        EXPECT_EQ(Window(counter), std::make_pair(n + 2, n + 1));
        ExpectOverflow(counter, n + 2);
        ExpectOverflow(counter, n);
        EXPECT_EQ(Window(counter), std::make_pair(n + 2, n + 1));  // the check changes nothing

        // One executed command makes the window 102 to 102, so exactly one number is accepted.
        counter.IncMaxCmdSn();
        EXPECT_TRUE(counter.IsValidCommand(n + 2));
        EXPECT_FALSE(counter.IsValidCommand(n + 1));
        EXPECT_FALSE(counter.IsValidCommand(n + 3));
    }
}

// A session keeps going past 0xFFFFFFFF: accept, execute, accept, ... across the wrap.
TEST(CmdSnCounter, WindowMovesAcrossWrapAt2To32) {
    // The six steps use 0xfffffffd to 0xffffffff and then 0 to 2, so the wrap falls in the middle
    // of the loop.
    const unsigned int start = 0xfffffffdu;
    CCmdSnCounter counter(start, 1);
    for (unsigned int i = 0; i < 6; ++i) {
        const unsigned int cmdSn = start + i;
        SCOPED_TRACE(cmdSn);
        ASSERT_TRUE(counter.IsValidCommand(cmdSn));
        EXPECT_FALSE(counter.IsValidCommand(cmdSn - 1));
        counter.IncExpCmdSn();
        counter.IncMaxCmdSn();
        EXPECT_EQ(Window(counter), std::make_pair(cmdSn + 1, cmdSn + 2));
    }
}

TEST(StatSnCounter, IncrementWrapsToZero) {
    CStatSnCounter counter(0xffffffffu);
    EXPECT_EQ(counter.Get(), 0xffffffffu);
    counter.Increment();
    EXPECT_EQ(counter.Get(), 0u);
}

}  // namespace
}  // namespace iscsilib::target
