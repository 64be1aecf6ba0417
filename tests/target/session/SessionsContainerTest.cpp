/*
 * Checks how the session container numbers, finds and forgets sessions. Passing TSIH 0 to
 * InitiateSession asks for a new session, while any other value looks up a live one or throws
 * CLoginExc. The tests hold the returned shared pointers themselves, because a session lives only
 * as long as someone outside the container owns it. The search for the next number is also tested
 * on its own, with a predicate in place of real sessions.
 */
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

#include "fakes/FakeExecutionCtx.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/target/session/Session.h"
#include "iscsilib/target/session/SessionsContainer.h"

namespace iscsilib::target {
namespace {

unsigned short Tsih(const std::shared_ptr<CSession>& session) {
    return session->GetSessionContext()->GetSessionId();
}

// Takes the container by reference so that a caller can check afterwards what the failed lookup
// left behind. ADD_FAILURE does not throw, so the catch block sees only what InitiateSession
// throws.
void ExpectLoginError(CSessionsContainer& container,
                      unsigned short tsih,
                      CLoginExc::EStatus status) {
    try {
        container.InitiateSession(tsih, 0);
        ADD_FAILURE() << "no error for TSIH " << tsih;
    } catch (const CLoginExc& e) {
        EXPECT_EQ(e.GetStatus(), status);
    }
}

// GoogleTest builds a new fixture for each test, so numbering starts at 2 every time.
class SessionsContainer : public ::testing::Test {
protected:
    CSessionsContainer m_Container{std::make_shared<CIscsiServerCtx>()};
};

TEST_F(SessionsContainer, HandsOutTsihsFromTwoAndFindsThemAgain) {
    auto first = m_Container.InitiateSession(0, 100);
    auto second = m_Container.InitiateSession(0, 7);
    EXPECT_EQ(Tsih(first), 2);
    EXPECT_EQ(Tsih(second), 3);
    EXPECT_EQ(first->GetSessionContext()->GetType(), ESessionType::NotSet);
    EXPECT_EQ(m_Container.InitiateSession(2, 12345), first);  // the CmdSN is not used
    EXPECT_EQ(m_Container.InitiateSession(3, 0), second);
    EXPECT_EQ(m_Container.GetSessionCount(), 2u);
}

// A login with CmdSN 0xFFFFFFFF opens a window that reaches across the wrap.
TEST_F(SessionsContainer, NewSessionWindowStartsAtLoginCmdSn) {
    auto session = m_Container.InitiateSession(0, 0xffffffffu);
    auto journal = std::make_shared<CExecutionJournal>();
    session->PushCommand(CFakeExecutionCtx::Make(journal, "first", 0xffffffffu));
    // Waiting here, before CmdSN 0 is pushed, shows that the first command runs without needing a
    // later one.
    ASSERT_TRUE(journal->WaitForEvents(1));
    session->PushCommand(CFakeExecutionCtx::Make(journal, "second", 0));
    ASSERT_TRUE(journal->WaitForEvents(2));
    EXPECT_EQ(journal->Events(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SessionsContainer, UnknownTsihFailsWithoutUsingUpATsih) {
    // 2 is the number the next new session gets, so a failed lookup that used it up would make the
    // last check see 3.
    ExpectLoginError(m_Container, 2, CLoginExc::SessionDoesNotExist);
    ExpectLoginError(m_Container, 0xffff, CLoginExc::SessionDoesNotExist);
    EXPECT_EQ(Tsih(m_Container.InitiateSession(0, 0)), 2);
}

TEST_F(SessionsContainer, SessionLeavesWhenNoConnectionHoldsIt) {
    auto kept = m_Container.InitiateSession(0, 0);
    auto dropped = m_Container.InitiateSession(0, 0);
    std::weak_ptr<CSession> watch = dropped;
    dropped.reset();
    EXPECT_TRUE(watch.expired());  // the container keeps no reference
    EXPECT_EQ(m_Container.GetSessionCount(), 1u);
    ExpectLoginError(m_Container, 3, CLoginExc::SessionDoesNotExist);
    EXPECT_EQ(m_Container.InitiateSession(2, 0), kept);
    // 3 is free again, but the search goes on from the last number handed out.
    EXPECT_EQ(Tsih(m_Container.InitiateSession(0, 0)), 4);  // no reuse before the wrap
}

// After 0xFFFF the TSIH wraps: 0 is never handed out, nor a TSIH whose session still lives.
TEST_F(SessionsContainer, NextFreeTsihSkipsZeroAndTsihsInUse) {
    struct SCase {
        const char* name;
        unsigned short last;
        std::set<unsigned short> inUse;
        unsigned short expected;
    };
    std::set<unsigned short> allButSeven;
    // The counter is wider than a TSIH: an unsigned short would wrap from 0xffff to 0 and the loop
    // would never end.
    for (unsigned int tsih = 1; tsih <= 0xffff; ++tsih) {
        if (tsih != 7) {
            allButSeven.insert(static_cast<unsigned short>(tsih));
        }
    }
    std::set<unsigned short> all = allButSeven;
    all.insert(7);
    // In the fourth row the search starts after 0xfffe, passes 0xffff, 0, 1 and 2, and stops at 3.
    // A result of 0 means that no TSIH is free.
    const SCase cases[] = {
        {"first session", 1, {}, 2},
        {"next one", 2, {2}, 3},
        {"wrap skips 0", 0xffff, {}, 1},
        {"wrap skips 0 and live 1, 2", 0xfffe, {0xffff, 1, 2, 4}, 3},
        {"ended sessions are free again", 0xffff, {2, 3}, 1},
        {"only one left, behind the last", 9, allButSeven, 7},
        {"all in use", 9, all, 0},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(CSessionsContainer::NextFreeTsih(
                      c.last, [&](unsigned short tsih) { return c.inUse.count(tsih) != 0; }),
                  c.expected);
    }
}

}  // namespace
}  // namespace iscsilib::target
