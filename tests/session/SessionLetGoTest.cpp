#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>

#include "e2e/TestInitiator.h"
#include "fakes/FakeExecutionCtx.h"
#include "fakes/RecordingLogSink.h"
#include "iscsilib/session/Session.h"

namespace iscsilib::target {
namespace {

// A context whose destructor calls back into its session, which takes the session lock: a
// session that let a context go while it held that lock would wait for itself.
class CReenteringCtx : public CFakeExecutionCtx {
public:
    CReenteringCtx(std::shared_ptr<CExecutionJournal> journal,
                   std::string label,
                   unsigned int cmdSn,
                   std::weak_ptr<CSession> session,
                   std::shared_ptr<std::atomic<int>> destroyed)
        : CFakeExecutionCtx(std::move(journal), std::move(label), cmdSn),
          m_Session(std::move(session)),
          m_Destroyed(std::move(destroyed)) {}
    ~CReenteringCtx() override {
        if (const auto session = m_Session.lock()) {
            session->GetCommandsInFlight();
        }
        ++*m_Destroyed;
    }

private:
    const std::weak_ptr<CSession> m_Session;
    const std::shared_ptr<std::atomic<int>> m_Destroyed;
};

// Runs the step on a thread of its own: true when it returns within the bound. A step that
// deadlocks is left behind, and the test fails instead of hanging.
bool ReturnsInTime(std::function<void()> step) {
    auto done = std::make_shared<std::promise<void>>();
    std::future<void> returned = done->get_future();
    std::thread([step = std::move(step), done] {
        step();
        done->set_value();
    }).detach();
    return returned.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
}

// Both ways a live session lets waiting contexts go, a failure terminating them and a task
// management function dropping them (at once when held, at their turn when they waited for
// their CmdSN), release them outside the session lock: each context's destructor takes that
// lock again.
TEST(SessionLetGo, WaitingContextsAreReleasedOutsideTheSessionLock) {
    struct SCase {
        const char* name;
        bool fail;  // else ABORT TASK SET, then the missing CmdSN arrives
        int released;
    };
    const SCase cases[] = {
        {"the running command fails", true, 3},
        {"ABORT TASK SET, then their turn comes", false, 4},
    };
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        auto journal = std::make_shared<CExecutionJournal>();
        SSessionSettings settings;
        settings.window = 8;
        settings.workers = std::make_shared<CWorkerPool>(2);
        auto session =
            std::make_shared<CSession>(std::make_shared<CSessionContext>(3),
                                       std::make_shared<CIscsiServerCtx>(), 10, settings);
        auto destroyed = std::make_shared<std::atomic<int>>(0);
        const auto make = [&journal, &session, &destroyed](const std::string& label,
                                                           unsigned int cmdSn,
                                                           ETaskAttribute attribute) {
            auto ctx = std::make_shared<CReenteringCtx>(journal, label, cmdSn, session, destroyed);
            STaskInfo info;
            info.attribute = attribute;
            info.initiatorTaskTag = cmdSn;
            ctx->MakeScsi(info);
            return ctx;
        };
        // An ORDERED command in its unit, a SIMPLE one held behind it, and one waiting for
        // CmdSN 12.
        auto running = make("running", 10, ETaskAttribute::Ordered);
        running->HoldUntilReleased();
        ASSERT_TRUE(session->PushCommand(running));
        ASSERT_TRUE(running->WaitUntilStarted());
        ASSERT_TRUE(session->PushCommand(make("held", 11, ETaskAttribute::Simple)));
        ASSERT_TRUE(session->PushCommand(make("waiting", 13, ETaskAttribute::Simple)));
        EXPECT_EQ(session->GetCommandsInFlight(), 3u);
        if (row.fail) {
            running->FailWith("unit on fire");
            running->Release();
        } else {
            ASSERT_TRUE(ReturnsInTime([session] { session->AbortTaskSet(0, nullptr); }));
            ASSERT_TRUE(ReturnsInTime([session, gap = make("gap", 12, ETaskAttribute::Simple)] {
                session->PushCommand(gap);
            }));
        }
        running.reset();
        EXPECT_TRUE(e2e::WaitUntil([&] { return destroyed->load() == row.released; }, 10000))
            << destroyed->load() << " contexts released";
        EXPECT_TRUE(e2e::WaitUntil([&] { return session->GetCommandsInFlight() == 0; }, 10000))
            << session->GetCommandsInFlight() << " commands in flight";
        session.reset();
    }
}

}  // namespace
}  // namespace iscsilib::target
