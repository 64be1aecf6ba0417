#include <algorithm>
#include <chrono>
#include <future>
#include <gtest/gtest.h>
#include <pthread.h>
#include <string>
#include <thread>
#include <vector>

#include "fakes/FakeExecutionCtx.h"
#include "fakes/RecordingLogSink.h"
#include "iscsilib/session/Session.h"

namespace iscsilib::target {
namespace {

using Events = std::vector<std::string>;
using std::chrono::milliseconds;

// A session with TSIH 3 whose window starts at the given CmdSN, and a journal of what it ran.
// The session has no thread: a push runs what it makes possible on the pushing thread, so a
// held protocol command is pushed from a thread of its own (as a connection's loop would).
class Session : public ::testing::Test {
protected:
    void TearDown() override {
        for (auto& pusher : m_Pushers) {
            EXPECT_EQ(pusher.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        }
    }
    void Start(unsigned int initialCmdSn, unsigned int window = 1) {
        SSessionSettings settings;
        settings.window = window;
        settings.workers = std::make_shared<CWorkerPool>(8);
        m_Session =
            std::make_shared<CSession>(std::make_shared<CSessionContext>(3),
                                       std::make_shared<CIscsiServerCtx>(), initialCmdSn, settings);
    }
    std::shared_ptr<CFakeExecutionCtx> Push(const std::string& label,
                                            unsigned int cmdSn,
                                            bool immediate = false) {
        auto ctx = CFakeExecutionCtx::Make(m_Journal, label, cmdSn, immediate);
        m_Session->PushCommand(ctx);
        return ctx;
    }
    // Pushes, from a thread of its own, a context that holds that thread's evaluation of the
    // session until released; what is pushed meanwhile is left to that evaluation.
    std::shared_ptr<CFakeExecutionCtx> PushHeld(const std::string& label,
                                                unsigned int cmdSn,
                                                bool immediate = false) {
        auto ctx = CFakeExecutionCtx::Make(m_Journal, label, cmdSn, immediate);
        ctx->HoldUntilReleased();
        m_Pushers.push_back(std::async(std::launch::async,
                                       [session = m_Session, ctx] { session->PushCommand(ctx); }));
        EXPECT_TRUE(ctx->WaitUntilStarted());
        return ctx;
    }
    // Runs an immediate command through the session and waits for it: whatever the session
    // was to do before it is done.
    void Drain() {
        const std::size_t before = m_Journal->Events().size();
        m_Drained = Push("drain", 0, true);
        ASSERT_TRUE(m_Journal->WaitForEvents(before + 1));
    }
    void ExpectPushFails(const std::string& message, unsigned int cmdSn, bool immediate) {
        try {
            Push("refused", cmdSn, immediate);
            ADD_FAILURE() << "push accepted";
        } catch (const std::exception& e) {
            EXPECT_STREQ(e.what(), message.c_str());
        }
    }

    std::shared_ptr<CExecutionJournal> m_Journal = std::make_shared<CExecutionJournal>();
    std::shared_ptr<CSession> m_Session;
    std::vector<std::future<void>> m_Pushers;
    std::shared_ptr<CFakeExecutionCtx> m_Drained;  // the last Drain's command
};

// A hold for task management calls: set once every task that keeps it has stopped.
struct SHold {
    std::shared_ptr<std::promise<void>> stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::shared_ptr<void> hold{nullptr, [p = stopped](void*) { p->set_value(); }};
    // The one hold, for each call; Wait lets the test's own copy go first.
    std::shared_ptr<void> Make() { return hold; }
    bool Wait() {
        hold.reset();
        return done.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    }
};

TEST_F(Session, RunsCommandsInCmdSnOrderAndOpensWindowAfterEach) {
    Start(10);
    auto first = Push("10", 10);
    ASSERT_TRUE(m_Journal->WaitForEvents(1));
    auto second = Push("11", 11);
    ASSERT_TRUE(m_Journal->WaitForEvents(2));
    EXPECT_EQ(m_Journal->Events(), (Events{"10", "11"}));
    // Seen while executing: ExpCmdSN moved on acceptance, MaxCmdSN only after each execution.
    EXPECT_EQ(first->WindowSeen(), std::make_pair(11u, 11u));
    EXPECT_EQ(second->WindowSeen(), std::make_pair(12u, 12u));
}

// Sequences of pushes, each row with what ran in the end and the window an immediate command
// sees then. A row may first push a command that holds the session until the rest are pushed;
// the later pushes follow once all but they have run.
TEST_F(Session, PushSequencesRunInCmdSnOrderImmediateFirstAndIgnoreWhatIsOutsideTheWindow) {
    struct SPush {
        const char* label;
        unsigned int cmdSn;
        bool immediate;
    };
    struct SCase {
        const char* name;
        unsigned int initialCmdSn;
        std::vector<SPush> held;  // at most one: pushed first, released after the pushes
        std::vector<SPush> pushes;
        std::vector<SPush> later;
        Events ran;                                    // before the final immediate command
        std::pair<unsigned int, unsigned int> window;  // ExpCmdSN and MaxCmdSN it sees
    };
    const unsigned int wrap = 0xffffffffu;
    const SCase cases[] = {
        {"a command pushed while another runs follows it",
         10,
         {{"10", 10, false}},
         {{"11", 11, false}},
         {},
         {"10", "11"},
         {12, 13}},
        // The window is [10, 11]; neither drop moves ExpCmdSN, and neither runs nor terminates.
        {"commands outside the window are dropped silently",
         10,
         {},
         {{"12", 12, false}, {"9", 9, false}, {"10", 10, false}},
         {{"11", 11, false}},
         {"10", "11"},
         {12, 13}},
        // 11 waits for the gap at 10; ExpCmdSN stays at the gap, the immediate one moves nothing.
        {"an immediate command bypasses a gap and leaves the window alone",
         10,
         {},
         {{"11", 11, false}, {"ping", 50, true}},
         {},
         {"ping"},
         {10, 11}},
        // A command that arrives ahead of a gap must not push the command of the gap out of
        // the window: once the gap is filled both run, in CmdSN order, and ExpCmdSN moves past
        // both. A second command with a waiting CmdSN is ignored.
        {"a command filling a gap is still accepted",
         10,
         {},
         {{"11", 11, false}, {"11 again", 11, false}, {"10", 10, false}},
         {},
         {"10", "11"},
         {12, 13}},
        {"immediate commands run before waiting ordered ones",
         10,
         {{"hold", 0, true}},
         {{"10", 10, false}, {"a", 0, true}, {"b", 0, true}},
         {},
         {"hold", "a", "b", "10"},
         {11, 12}},
        // Two commands wait on both sides of the 2^32 wrap; the later CmdSN is the smaller
        // number.
        {"waiting commands are ordered across the wrap",
         wrap,
         {{"hold", 0, true}},
         {{"0xffffffff", wrap, false}, {"0", 0, false}},
         {{"1", 1, false}},
         {"hold", "0xffffffff", "0", "1"},
         {2, 3}},
        // A command beyond MaxCmdSN is ignored like one below ExpCmdSN: no answer, no failure,
        // and the session goes on; immediate commands are still taken. Once 10 has finished, 12
        // is in the window.
        {"a command beyond the closed window is ignored and the session goes on",
         10,
         {{"10", 10, false}},
         {{"11", 11, false}, {"12", 12, false}, {"ping", 0, true}},
         {{"12", 12, false}},
         {"10", "ping", "11", "12"},
         {13, 14}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        m_Journal = std::make_shared<CExecutionJournal>();
        Start(c.initialCmdSn);
        std::shared_ptr<CFakeExecutionCtx> held;
        for (const SPush& push : c.held) {
            held = PushHeld(push.label, push.cmdSn, push.immediate);
        }
        for (const SPush& push : c.pushes) {
            Push(push.label, push.cmdSn, push.immediate);
        }
        if (held) {
            held->Release();
        }
        ASSERT_TRUE(m_Journal->WaitForEvents(c.ran.size() - c.later.size()));
        for (const SPush& push : c.later) {
            Push(push.label, push.cmdSn, push.immediate);
        }
        ASSERT_TRUE(m_Journal->WaitForEvents(c.ran.size()));
        Drain();
        Events expected = c.ran;
        expected.push_back("drain");
        EXPECT_EQ(m_Journal->Events(), expected);
        EXPECT_EQ(m_Drained->WindowSeen(), c.window);
        for (auto& pusher : m_Pushers) {
            ASSERT_EQ(pusher.wait_for(std::chrono::seconds(15)), std::future_status::ready);
        }
        m_Pushers.clear();
    }
}

// A window of 4 across the 2^32 wrap: five commands are taken while the first runs, the sixth
// is ignored; each answer moves MaxCmdSN on by one.
TEST_F(Session, WindowOfFourAcrossWrapTakesFiveCommands) {
    const unsigned int n = 0xfffffffeu;
    Start(n, 4);
    auto first = PushHeld("0", n);
    for (unsigned int i = 1; i <= 5; ++i) {
        Push(std::to_string(i), n + i);  // n + 5 lies beyond MaxCmdSN = n + 4
    }
    first->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(5));
    Drain();
    EXPECT_EQ(m_Journal->Events(), (Events{"0", "1", "2", "3", "4", "drain"}));
    EXPECT_EQ(first->WindowSeen(), std::make_pair(n + 1, n + 4));  // seen as it started
    auto late = Push("5", n + 5);                                  // in the window now
    ASSERT_TRUE(m_Journal->WaitForEvents(7));
    EXPECT_EQ(late->WindowSeen(), std::make_pair(n + 6, n + 9));
}

TEST_F(Session, FailedCommandTerminatesEveryWaitingContextAndLaterPushes) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    Start(10);
    auto failing = PushHeld("10", 10);
    failing->FailWith("disk on fire");
    Push("11", 11);
    Push("ping", 0, true);
    failing->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(3));
    // The waiting ones, immediate first, and the failing command's own context.
    EXPECT_EQ(m_Journal->Events(),
              (Events{"ping terminated: disk on fire", "11 terminated: disk on fire",
                      "10 terminated: disk on fire"}));
    ExpectPushFails("disk on fire", 11, false);
    ExpectPushFails("disk on fire", 0, true);
    m_Session.reset();  // a failed session is still destroyed cleanly

    // The connections the failure ends log it, once each, as they end: nothing here.
    EXPECT_TRUE(log.At(logging::ELevel::Error).empty());
    EXPECT_EQ(m_Journal->Events().size(), 3u);
}

// Nothing waits in the destructor: a running command finds the session gone (it is aborted,
// unanswered), and waiting ones are neither run nor terminated.
TEST_F(Session, DestructionWaitsForNothingAndDropsWaitingOnes) {
    Start(10, 2);
    auto running = CFakeExecutionCtx::MakeScsi(m_Journal, "10", 10, ETaskAttribute::Ordered);
    running->HoldUntilReleased();
    m_Session->PushCommand(running);
    ASSERT_TRUE(running->WaitUntilStarted());
    m_Session->PushCommand(
        CFakeExecutionCtx::MakeScsi(m_Journal, "11", 11, ETaskAttribute::Simple));  // held
    auto destroyed = std::async(std::launch::async,
                                [session = std::move(m_Session)]() mutable { session.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    running->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(1));
    EXPECT_EQ(m_Journal->Events(), (Events{"10 aborted"}));
}

TEST_F(Session, IdleSessionIsDestroyedPromptly) {
    Start(10);
    const auto start = std::chrono::steady_clock::now();
    m_Session.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

// No thread of the session's own: a protocol command runs on the thread whose push made its
// turn come.
TEST_F(Session, RunsProtocolCommandsOnThePushingThread) {
    Start(10);
    char name[16] = {};
    pthread_getname_np(pthread_self(), name, sizeof(name));
    auto ctx = Push("10", 10);
    ASSERT_TRUE(m_Journal->WaitForEvents(1));
    EXPECT_EQ(ctx->ThreadName(), name);
}

TEST_F(Session, CreatesLoginPhaseOfItsSession) {
    Start(10);
    auto phase = m_Session->CreateLoginPhase();
    ASSERT_TRUE(phase);
    EXPECT_EQ(phase->GetSessionId(), 3);
}

// Two connections push at once: one a stream of ordered commands across the wrap (each after
// its predecessor finished, as the window of 1 asks), the other immediate commands.
TEST_F(Session, ConcurrentPushersKeepTheirOrder) {
    Start(0xffffff80u);
    constexpr unsigned int kCount = 200;
    auto immediate = std::make_shared<CExecutionJournal>();
    std::thread ordered([&] {
        for (unsigned int i = 0; i < kCount; ++i) {
            if (!m_Journal->WaitForEvents(i)) {
                return;
            }
            Push(std::to_string(i), 0xffffff80u + i);
        }
    });
    std::thread pings([&] {
        for (unsigned int i = 0; i < kCount; ++i) {
            m_Session->PushCommand(CFakeExecutionCtx::Make(immediate, std::to_string(i), 0, true));
        }
    });
    ordered.join();
    pings.join();
    ASSERT_TRUE(m_Journal->WaitForEvents(kCount));
    ASSERT_TRUE(immediate->WaitForEvents(kCount));
    Events expected;
    for (unsigned int i = 0; i < kCount; ++i) {
        expected.push_back(std::to_string(i));
    }
    EXPECT_EQ(m_Journal->Events(), expected);
    EXPECT_EQ(immediate->Events(), expected);
}

// SCSI commands on the session's workers, with a fake unit whose calls block until released.
class SessionScheduling : public Session {
protected:
    std::shared_ptr<CFakeExecutionCtx> PushScsi(const std::string& label,
                                                unsigned int cmdSn,
                                                ETaskAttribute attribute,
                                                unsigned int tag = 0,
                                                bool immediate = false) {
        auto ctx = CFakeExecutionCtx::MakeScsi(m_Journal, label, cmdSn, attribute, tag, immediate);
        ctx->HoldUntilReleased();
        EXPECT_TRUE(m_Session->PushCommand(ctx));
        return ctx;
    }
    // Whatever the session thread could start has started: an immediate protocol command
    // queued after them has run.
    void Settle() { Drain(); }
    // Completions are counted just after a command's journal entry: waits for them.
    bool WaitInFlight(std::size_t count) {
        for (int i = 0; i < 2000; ++i) {
            if (m_Session->GetCommandsInFlight() == count) {
                return true;
            }
            std::this_thread::sleep_for(milliseconds(5));
        }
        return false;
    }
};

TEST_F(SessionScheduling, TaskAttributesDecideWhatStartsWhileOthersRun) {
    using A = ETaskAttribute;
    Start(10, 8);
    auto simple1 = PushScsi("s1", 10, A::Simple);
    auto simple2 = PushScsi("s2", 11, A::Simple);
    auto ordered = PushScsi("o", 12, A::Ordered);
    auto simple3 = PushScsi("s3", 13, A::Simple);
    auto head = PushScsi("hoq", 14, A::HeadOfQueue);
    // SIMPLE ones overlap; ORDERED waits for both and holds s3 back; HEAD OF QUEUE overtakes.
    ASSERT_TRUE(simple1->WaitUntilStarted());
    ASSERT_TRUE(simple2->WaitUntilStarted());
    ASSERT_TRUE(head->WaitUntilStarted());
    Settle();
    EXPECT_FALSE(ordered->IsStarted());
    EXPECT_FALSE(simple3->IsStarted());

    simple1->Release();
    simple2->Release();
    head->Release();
    ASSERT_TRUE(ordered->WaitUntilStarted());
    Settle();
    EXPECT_FALSE(simple3->IsStarted());  // the barrier holds until the ORDERED one completes
    ordered->Release();
    ASSERT_TRUE(simple3->WaitUntilStarted());
    simple3->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(7));
    const Events events = m_Journal->Events();
    const auto at = [&](const std::string& label) {
        return std::find(events.begin(), events.end(), label) - events.begin();
    };
    EXPECT_LT(at("o"), at("s3"));
    EXPECT_LT(at("s1"), at("o"));
    EXPECT_LT(at("s2"), at("o"));
    EXPECT_EQ(simple1->ThreadName().rfind("iSCSI worker", 0), 0u) << simple1->ThreadName();
}

// The window opens as answers leave: with four commands running at a window of 4, a fifth and
// sixth are accepted (MaxCmdSN = 14) and the seventh is ignored until one is answered.
TEST_F(SessionScheduling, WindowCountsRunningCommandsAndOpensAsTheyAreAnswered) {
    Start(10, 4);
    std::vector<std::shared_ptr<CFakeExecutionCtx>> running;
    for (unsigned int i = 0; i < 5; ++i) {
        running.push_back(PushScsi(std::to_string(10 + i), 10 + i, ETaskAttribute::Simple));
    }
    for (const auto& ctx : running) {
        ASSERT_TRUE(ctx->WaitUntilStarted());
    }
    auto ignored = CFakeExecutionCtx::MakeScsi(m_Journal, "ignored", 15, ETaskAttribute::Simple);
    m_Session->PushCommand(ignored);  // beyond MaxCmdSN 14
    EXPECT_EQ(m_Session->GetCommandsInFlight(), 5u);
    running[0]->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(1));
    auto late = PushScsi("15", 15, ETaskAttribute::Simple);
    ASSERT_TRUE(late->WaitUntilStarted());
    EXPECT_EQ(late->WindowSeen(), std::make_pair(16u, 15u));
    for (const auto& ctx : running) {
        ctx->Release();
    }
    late->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(6));
    Settle();
    EXPECT_FALSE(ignored->IsStarted());
}

TEST_F(SessionScheduling, ImmediateScsiCommandsBeyondTheLimitAreRefused) {
    Start(10);
    std::vector<std::shared_ptr<CFakeExecutionCtx>> running;
    for (unsigned int i = 0; i < 4; ++i) {  // four by default
        running.push_back(PushScsi("i" + std::to_string(i), 0, ETaskAttribute::Simple, i, true));
    }
    auto refused =
        CFakeExecutionCtx::MakeScsi(m_Journal, "refused", 0, ETaskAttribute::Simple, 99, true);
    EXPECT_FALSE(m_Session->PushCommand(refused));
    running[0]->Release();
    ASSERT_TRUE(WaitInFlight(running.size() - 1));
    EXPECT_TRUE(m_Session->PushCommand(refused));  // one completed: room for one again
    for (const auto& ctx : running) {
        ctx->Release();
    }
    ASSERT_TRUE(m_Journal->WaitForEvents(5));
}

TEST_F(SessionScheduling, LogoutRunsOnlyAfterTheRunningCommandsComplete) {
    Start(10, 4);
    auto read = PushScsi("read", 10, ETaskAttribute::Simple);
    ASSERT_TRUE(read->WaitUntilStarted());
    auto logout = CFakeExecutionCtx::Make(m_Journal, "logout", 0, true);
    logout->SetKind(ECommandKind::Logout);
    m_Session->PushCommand(logout);
    // The Logout has had its turn: from here on only the read's end may start it.
    for (int i = 0; i < 2000 && !m_Session->IsLogoutWaiting() && !logout->IsStarted(); ++i) {
        std::this_thread::sleep_for(milliseconds(5));
    }
    EXPECT_TRUE(m_Session->IsLogoutWaiting());
    EXPECT_FALSE(logout->IsStarted());
    read->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(2));
    EXPECT_EQ(m_Journal->Events(), (Events{"read", "logout"}));
}

// ABORT TASK for a task running, waiting behind a barrier, finished and unknown; the abort
// waits for nothing, its hold goes once the running one has stopped, and aborted tasks are
// never answered.
TEST_F(SessionScheduling, AbortTaskStopsRunningAndRemovesWaitingTasks) {
    Start(10, 8);
    auto running = PushScsi("running", 10, ETaskAttribute::Ordered, 1);
    auto waiting = PushScsi("waiting", 11, ETaskAttribute::Simple, 2);
    auto finished = PushScsi("finished", 12, ETaskAttribute::Simple, 3);
    ASSERT_TRUE(running->WaitUntilStarted());

    SHold hold;
    EXPECT_TRUE(m_Session->AbortTask(2, hold.Make()));
    EXPECT_TRUE(m_Session->AbortTask(1, hold.Make()));
    ASSERT_TRUE(hold.Wait());  // once "running aborted" was recorded
    EXPECT_EQ(m_Journal->Events(), (Events{"running aborted"}));
    ASSERT_TRUE(finished->WaitUntilStarted());
    finished->Release();
    ASSERT_TRUE(WaitInFlight(0));
    EXPECT_FALSE(m_Session->AbortTask(3, nullptr));
    EXPECT_FALSE(m_Session->AbortTask(77, nullptr));
    Settle();
    EXPECT_FALSE(waiting->IsStarted());
    EXPECT_EQ(m_Journal->Events(), (Events{"running aborted", "finished", "drain"}));
    // Aborted commands free their slots in the window like answered ones.
    auto next = PushScsi("13", 13, ETaskAttribute::Simple);
    ASSERT_TRUE(next->WaitUntilStarted());
    EXPECT_EQ(next->WindowSeen(), std::make_pair(14u, 21u));
    next->Release();
}

// ABORT TASK SET and resets take every task of their LUN, whether it waits for its CmdSN, is
// held or runs; tasks of other LUNs go on.
TEST_F(SessionScheduling, AbortTaskSetTakesEveryTaskOfItsLun) {
    Start(10, 8);
    auto make = [&](const std::string& label, unsigned int cmdSn, ETaskAttribute attribute,
                    std::uint64_t lun) {
        auto ctx = CFakeExecutionCtx::MakeScsi(m_Journal, label, cmdSn, attribute);
        STaskInfo info = ctx->GetTaskInfo();
        info.lun = lun;
        ctx->MakeScsi(info);
        ctx->HoldUntilReleased();
        EXPECT_TRUE(m_Session->PushCommand(ctx));
        return ctx;
    };
    auto running = make("lun1 running", 10, ETaskAttribute::Ordered, 1);
    auto held = make("lun1 held", 11, ETaskAttribute::Simple, 1);
    auto other = make("lun2 held", 12, ETaskAttribute::Simple, 2);
    auto behindGap = make("lun1 behind gap", 14, ETaskAttribute::Simple, 1);  // 13 missing
    ASSERT_TRUE(running->WaitUntilStarted());
    SHold hold;
    m_Session->AbortTaskSet(1, hold.Make());
    ASSERT_TRUE(hold.Wait());
    EXPECT_EQ(m_Journal->Events(), (Events{"lun1 running aborted"}));
    ASSERT_TRUE(other->WaitUntilStarted());
    other->Release();
    auto gap = make("lun2 gap", 13, ETaskAttribute::Simple, 2);
    ASSERT_TRUE(gap->WaitUntilStarted());
    gap->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(3));
    Settle();
    EXPECT_FALSE(held->IsStarted());
    EXPECT_FALSE(behindGap->IsStarted());
}

// A session let go while a Logout waits behind running and held commands ends at once; the
// running command is aborted and nothing behind it runs.
TEST_F(SessionScheduling, DestructionWithLogoutWaitingBehindHeldCommandsEnds) {
    Start(10, 4);
    auto running = PushScsi("running", 10, ETaskAttribute::Ordered);
    auto held = CFakeExecutionCtx::MakeScsi(m_Journal, "held", 11, ETaskAttribute::Simple);
    m_Session->PushCommand(held);
    ASSERT_TRUE(running->WaitUntilStarted());
    auto logout = CFakeExecutionCtx::Make(m_Journal, "logout", 0, true);
    logout->SetKind(ECommandKind::Logout);
    m_Session->PushCommand(logout);
    Push("ping", 0, true);  // queued behind the Logout
    auto destroyed = std::async(std::launch::async,
                                [session = std::move(m_Session)]() mutable { session.reset(); });
    ASSERT_EQ(destroyed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    running->Release();
    ASSERT_TRUE(m_Journal->WaitForEvents(1));
    EXPECT_EQ(m_Journal->Events().front(), "running aborted");
}

// LOGICAL UNIT RESET reaches the tasks of that unit in every session logged in to the target;
// its hold goes once they have stopped; other units and other targets go on.
TEST(SessionReset, UnitResetStopsTheUnitsTasksInEverySessionOfTheTarget) {
    const auto* target = reinterpret_cast<const CIscsiTarget*>(0x1000);
    const auto* otherTarget = reinterpret_cast<const CIscsiTarget*>(0x2000);
    auto journal = std::make_shared<CExecutionJournal>();
    std::vector<std::weak_ptr<CSession>> registry;
    SSessionSettings settings;
    settings.window = 4;
    settings.workers = std::make_shared<CWorkerPool>(8);
    settings.peers = [&registry](const CSession* except) {
        std::vector<std::weak_ptr<CSession>> live;
        for (const auto& entry : registry) {
            if (auto session = entry.lock(); session && session.get() != except) {
                live.push_back(entry);
            }
        }
        return live;
    };
    auto serverCtx = std::make_shared<CIscsiServerCtx>();
    auto first =
        std::make_shared<CSession>(std::make_shared<CSessionContext>(3), serverCtx, 10, settings);
    auto second =
        std::make_shared<CSession>(std::make_shared<CSessionContext>(4), serverCtx, 50, settings);
    registry = {first, second};
    auto push = [&](CSession& session, const std::string& label, unsigned int cmdSn,
                    const CIscsiTarget* of, std::uint64_t lun) {
        auto ctx = CFakeExecutionCtx::MakeScsi(journal, label, cmdSn, ETaskAttribute::Simple);
        STaskInfo info = ctx->GetTaskInfo();
        info.target = of;
        info.lun = lun;
        ctx->MakeScsi(info);
        ctx->HoldUntilReleased();
        EXPECT_TRUE(session.PushCommand(ctx));
        EXPECT_TRUE(ctx->WaitUntilStarted());
        return ctx;
    };
    push(*first, "first lun 0", 10, target, 0);
    push(*second, "second lun 0", 50, target, 0);
    auto otherUnit = push(*second, "second lun 1", 51, target, 1);
    auto elsewhere = push(*second, "other target lun 0", 52, otherTarget, 0);

    SHold hold;
    first->ResetUnits(target, std::uint64_t{0}, hold.Make());
    ASSERT_TRUE(hold.Wait());
    Events events = journal->Events();
    std::sort(events.begin(), events.end());
    EXPECT_EQ(events, (Events{"first lun 0 aborted", "second lun 0 aborted"}));
    otherUnit->Release();
    elsewhere->Release();
    ASSERT_TRUE(journal->WaitForEvents(4));
    registry.clear();
}

}  // namespace
}  // namespace iscsilib::target
