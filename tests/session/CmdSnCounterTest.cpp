#include <gtest/gtest.h>
#include <string>
#include <utility>

#include "iscsilib/connection/StatSnCounter.h"
#include "iscsilib/session/CmdSnCounter.h"

namespace iscsilib::target {
namespace {

std::pair<unsigned int, unsigned int> Window(const CCmdSnCounter& counter) {
    std::pair<unsigned int, unsigned int> window;
    counter.Get(window.first, window.second);
    return window;
}

// A new session's window [N, N + 1], wherever N lies relative to the 2^32 wrap.
TEST(CmdSnCounter, NewWindowAcceptsExactlyTwoCommands) {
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

// Every command the window allowed is outstanding: nothing is accepted, nothing raises, until
// an answer moves MaxCmdSN on; for windows of 1 and 4, on both sides of the 2^32 wrap.
TEST(CmdSnCounter, ClosedWindowAcceptsNothingUntilMaxCmdSnMovesOn) {
    for (const unsigned int window : {1u, 4u}) {
        for (const unsigned int n : {100u, 0xffffffffu, 0xfffffffeu, 0xfffffffcu}) {
            SCOPED_TRACE(std::to_string(window) + " at " + std::to_string(n));
            CCmdSnCounter counter(n, window);
            EXPECT_EQ(Window(counter), std::make_pair(n, n + window));
            EXPECT_TRUE(counter.IsValidCommand(n + window));
            EXPECT_FALSE(counter.IsValidCommand(n + window + 1));
            for (unsigned int i = 0; i <= window; ++i) {
                counter.IncExpCmdSn();
            }
            EXPECT_EQ(Window(counter), std::make_pair(n + window + 1, n + window));
            for (const unsigned int cmdSn : {n, n + window, n + window + 1, n + window + 2}) {
                EXPECT_FALSE(counter.IsValidCommand(cmdSn)) << cmdSn;
            }
            counter.IncMaxCmdSn();
            EXPECT_TRUE(counter.IsValidCommand(n + window + 1));
            EXPECT_FALSE(counter.IsValidCommand(n + window));
            EXPECT_FALSE(counter.IsValidCommand(n + window + 2));
        }
    }
}

// A session keeps going past 0xFFFFFFFF: accept, execute, accept, ... across the wrap.
TEST(CmdSnCounter, WindowMovesAcrossWrapAt2To32) {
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
