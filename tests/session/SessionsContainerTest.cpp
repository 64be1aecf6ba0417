#include <gtest/gtest.h>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fakes/FakeExecutionCtx.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/session/Session.h"
#include "iscsilib/session/SessionsContainer.h"
#include "iscsilib/support/FailurePort.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

unsigned short Tsih(const std::shared_ptr<CSession>& session) {
    return session->GetSessionContext()->GetSessionId();
}

// A connection's first login with no InitiatorName: never a session reinstatement.
SConnectionLogin Anonymous(unsigned short tsih, unsigned int cmdSn) {
    SConnectionLogin login;
    login.tsih = tsih;
    login.cmdSn = cmdSn;
    login.connection = std::make_shared<synch::failure_port_t>();
    return login;
}

// The status a login that passes its checks meets (InitiateSession, then CompleteLogin);
// Success when neither raises (the session is then kept in *session, when given).
CLoginExc::EStatus LoginStatus(CSessionsContainer& container,
                               const SConnectionLogin& login,
                               std::shared_ptr<CSession>* session = nullptr) {
    try {
        auto found = container.InitiateSession(login);
        container.CompleteLogin(login, found->GetSessionContext()->GetSessionId());
        if (session) {
            *session = std::move(found);
        }
    } catch (const CLoginExc& e) {
        return e.GetStatus();
    }
    return CLoginExc::Success;
}

void ExpectLoginError(CSessionsContainer& container,
                      unsigned short tsih,
                      CLoginExc::EStatus status) {
    EXPECT_EQ(LoginStatus(container, Anonymous(tsih, 0)), status) << "TSIH " << tsih;
}

class SessionsContainer : public ::testing::Test {
protected:
    // A login that completes.
    std::shared_ptr<CSession> Initiate(unsigned short tsih, unsigned int cmdSn) {
        const SConnectionLogin login = Anonymous(tsih, cmdSn);
        auto session = m_Container.InitiateSession(login);
        m_Container.CompleteLogin(login, Tsih(session));
        return session;
    }

    CSessionsContainer m_Container{std::make_shared<CIscsiServerCtx>()};
};

TEST_F(SessionsContainer, HandsOutTsihsFromTwoAndFindsThemAgain) {
    auto first = Initiate(0, 100);
    auto second = Initiate(0, 7);
    EXPECT_EQ(Tsih(first), 2);
    EXPECT_EQ(Tsih(second), 3);
    EXPECT_EQ(first->GetSessionContext()->GetType(), ESessionType::NotSet);
    EXPECT_EQ(Initiate(2, 12345), first);  // the CmdSN is not used
    EXPECT_EQ(Initiate(3, 0), second);
    EXPECT_EQ(m_Container.GetSessionCount(), 2u);
}

// A login with CmdSN 0xFFFFFFFF opens a window that reaches across the wrap.
TEST_F(SessionsContainer, NewSessionWindowStartsAtLoginCmdSn) {
    auto session = Initiate(0, 0xffffffffu);
    auto journal = std::make_shared<CExecutionJournal>();
    session->PushCommand(CFakeExecutionCtx::Make(journal, "first", 0xffffffffu));
    ASSERT_TRUE(journal->WaitForEvents(1));
    session->PushCommand(CFakeExecutionCtx::Make(journal, "second", 0));
    ASSERT_TRUE(journal->WaitForEvents(2));
    EXPECT_EQ(journal->Events(), (std::vector<std::string>{"first", "second"}));
}

TEST_F(SessionsContainer, UnknownTsihFailsWithoutUsingUpATsih) {
    ExpectLoginError(m_Container, 2, CLoginExc::SessionDoesNotExist);
    ExpectLoginError(m_Container, 0xffff, CLoginExc::SessionDoesNotExist);
    EXPECT_EQ(Tsih(Initiate(0, 0)), 2);
}

TEST_F(SessionsContainer, SessionLeavesWhenNoConnectionHoldsIt) {
    auto kept = Initiate(0, 0);
    auto dropped = Initiate(0, 0);
    std::weak_ptr<CSession> watch = dropped;
    dropped.reset();
    EXPECT_TRUE(watch.expired());  // the container keeps no reference
    EXPECT_EQ(m_Container.GetSessionCount(), 1u);
    ExpectLoginError(m_Container, 3, CLoginExc::SessionDoesNotExist);
    EXPECT_EQ(Initiate(2, 0), kept);
    EXPECT_EQ(Tsih(Initiate(0, 0)), 4);  // no reuse before the wrap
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
    for (unsigned int tsih = 1; tsih <= 0xffff; ++tsih) {
        if (tsih != 7) {
            allButSeven.insert(static_cast<unsigned short>(tsih));
        }
    }
    std::set<unsigned short> all = allButSeven;
    all.insert(7);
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

// A session held the way connections hold theirs: the holder lets it go when its connection
// is closed.
struct SHeldSession {
    std::shared_ptr<CSession> session;
    SConnectionLogin login;
    std::unique_ptr<synch::trigger_sink_registration_t> release;
};

class SessionOwnership : public ::testing::Test {
protected:
    static SConnectionLogin Login(unsigned short tsih,
                                  const std::string& isid,
                                  const std::string& initiator,
                                  const std::string& target,
                                  unsigned short cid = 1) {
        SConnectionLogin login;
        login.tsih = tsih;
        login.cid = cid;
        login.isid = isid;
        login.initiatorName = initiator;
        login.targetName = target;
        login.connection = std::make_shared<synch::failure_port_t>();
        return login;
    }
    // Logs in; the session is dropped when the connection is closed, unless keep is set.
    std::shared_ptr<SHeldSession> Hold(const SConnectionLogin& login, bool keep = false) {
        auto held = std::make_shared<SHeldSession>();
        held->login = login;
        held->session = m_Container->InitiateSession(login);
        m_Container->CompleteLogin(login, Tsih(held->session));
        if (!keep) {
            SHeldSession* raw = held.get();
            held->release = std::make_unique<synch::trigger_sink_registration_t>(
                login.connection, [raw] { raw->session.reset(); });
        }
        return held;
    }
    static bool Closed(const SConnectionLogin& login) { return login.connection->HasFails(); }

    const std::string m_Isid = std::string("\x80\x00\x12\x34\x00\x01", 6);
    const std::string m_Host = "iqn.2026-01.org.example:host";
    const std::string m_Target = "iqn.2026-01.org.example:disk";
    std::shared_ptr<CSessionsContainer> m_Container = std::make_shared<CSessionsContainer>(
        std::make_shared<CIscsiServerCtx>(), SSessionSettings{}, /*reinstatementWaitMs=*/200);
};

// A login naming a live TSIH joins only from the session's own initiator and ISID, for its
// target, and only in place of the connection with the same CID.
TEST_F(SessionOwnership, OnlyTheInitiatorReinstatesItsConnection) {
    struct SCase {
        const char* name;
        std::string isid;
        std::string initiator;
        std::string target;
        unsigned short cid;
        CLoginExc::EStatus status;
    };
    const std::string otherIsid = std::string("\x80\x00\x12\x34\x00\x02", 6);
    const SCase cases[] = {
        {"same CID: connection reinstatement", m_Isid, m_Host, m_Target, 1, CLoginExc::Success},
        {"names in another letter case", m_Isid, "IQN.2026-01.org.example:HOST",
         "iqn.2026-01.ORG.example:disk", 1, CLoginExc::Success},
        {"another ISID", otherIsid, m_Host, m_Target, 1, CLoginExc::SessionDoesNotExist},
        {"another initiator", m_Isid, "iqn.2026-01.org.example:other", m_Target, 1,
         CLoginExc::SessionDoesNotExist},
        {"no initiator name", m_Isid, "", m_Target, 1, CLoginExc::SessionDoesNotExist},
        {"another target", m_Isid, m_Host, "iqn.2026-01.org.example:other", 1,
         CLoginExc::CannotIncludeInSession},
        {"a second connection", m_Isid, m_Host, m_Target, 2, CLoginExc::TooManyConnections},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto victim = Hold(Login(0, m_Isid, m_Host, m_Target));
        const unsigned short tsih = Tsih(victim->session);
        const std::weak_ptr<CSession> session = victim->session;
        const SConnectionLogin join = Login(tsih, c.isid, c.initiator, c.target, c.cid);
        std::shared_ptr<CSession> joined;
        EXPECT_EQ(LoginStatus(*m_Container, join, &joined), c.status);
        // Only the reinstatement closes the old connection; the session goes on either way.
        EXPECT_EQ(Closed(victim->login), c.status == CLoginExc::Success);
        EXPECT_FALSE(Closed(join));
        EXPECT_EQ(m_Container->GetSessionCount(), 1u);
        if (c.status == CLoginExc::Success) {
            EXPECT_EQ(joined, session.lock());
            // The new connection is the one a further reinstatement closes.
            const SConnectionLogin again = Login(tsih, m_Isid, m_Host, m_Target, c.cid);
            EXPECT_EQ(LoginStatus(*m_Container, again), CLoginExc::Success);
            EXPECT_TRUE(Closed(join));
        }
        // A new session for the next case.
        victim->login.connection->OnFailed("Test.", exc::CRuntimeExc("done"));
    }
}

TEST_F(SessionOwnership, NewLoginOfTheSameInitiatorEndsItsOldSessionFirst) {
    const auto old = Hold(Login(0, m_Isid, m_Host, m_Target));
    std::weak_ptr<CSession> oldSession = old->session;
    const unsigned short oldTsih = Tsih(old->session);
    // Other sessions of the same initiator: another ISID, another target, a discovery session.
    const auto otherIsid =
        Hold(Login(0, std::string("\x80\x00\x12\x34\x00\x02", 6), m_Host, m_Target));
    const auto otherTarget = Hold(Login(0, m_Isid, m_Host, "iqn.2026-01.org.example:other"));
    const auto discovery = Hold(Login(0, m_Isid, m_Host, ""));

    const auto renewed = Hold(Login(0, m_Isid, "Iqn.2026-01.Org.Example:Host", m_Target));
    EXPECT_TRUE(Closed(old->login));
    EXPECT_TRUE(oldSession.expired()) << "the new session was created before the old one ended";
    EXPECT_NE(Tsih(renewed->session), oldTsih);
    for (const auto* kept : {otherIsid.get(), otherTarget.get(), discovery.get()}) {
        EXPECT_FALSE(Closed(kept->login));
    }
    EXPECT_EQ(m_Container->GetSessionCount(), 4u);
    // The old TSIH is gone, also for its own initiator.
    EXPECT_EQ(LoginStatus(*m_Container, Login(oldTsih, m_Isid, m_Host, m_Target)),
              CLoginExc::SessionDoesNotExist);
}

// Until its login completes, a login that names a session (or an initiator's ISID and target)
// changes nothing there: one that fails later leaves the victim as it was. A session whose
// login has not completed can be neither joined nor reinstated.
TEST_F(SessionOwnership, NothingEndsBeforeTheLoginCompletes) {
    const auto victim = Hold(Login(0, m_Isid, m_Host, m_Target));
    const unsigned short tsih = Tsih(victim->session);
    const SConnectionLogin sameCid = Login(tsih, m_Isid, m_Host, m_Target);
    const SConnectionLogin sameIsid = Login(0, m_Isid, m_Host, m_Target);
    const auto joined = m_Container->InitiateSession(sameCid);
    const auto pending = m_Container->InitiateSession(sameIsid);
    EXPECT_EQ(joined, victim->session);
    EXPECT_NE(pending, victim->session);
    EXPECT_FALSE(Closed(victim->login));
    EXPECT_EQ(LoginStatus(*m_Container, Login(Tsih(pending), m_Isid, m_Host, m_Target)),
              CLoginExc::SessionDoesNotExist);
    EXPECT_EQ(m_Container->GetSessionCount(), 2u);
    // Its completion is what reinstates.
    m_Container->CompleteLogin(sameCid, tsih);
    EXPECT_TRUE(Closed(victim->login));
    EXPECT_FALSE(Closed(sameCid));
}

// Reinstatement waits for nobody: the old session's connections close and its TSIH can no
// longer be joined, while the new session starts at once, even though something still holds
// the old one.
TEST_F(SessionOwnership, ReinstatementClosesTheOldSessionWithoutWaitingForItToEnd) {
    const auto stuck = Hold(Login(0, m_Isid, m_Host, m_Target), /*keep=*/true);
    EXPECT_EQ(LoginStatus(*m_Container, Login(0, m_Isid, m_Host, m_Target)), CLoginExc::Success);
    EXPECT_TRUE(Closed(stuck->login));
    EXPECT_EQ(LoginStatus(*m_Container, Login(Tsih(stuck->session), m_Isid, m_Host, m_Target)),
              CLoginExc::SessionDoesNotExist);
}

}  // namespace
}  // namespace iscsilib::target
