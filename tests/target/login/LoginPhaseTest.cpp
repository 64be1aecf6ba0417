/*
 * Feeds key=value login requests to the login phase of an iSCSI target and checks the answers, the
 * session's type and recorded length, the next phase on offer and the errors raised. The fixture
 * holds a server with one registered target, a session and a phase over both; its helpers turn a
 * request and a stage into a flat list of strings or an error status. What is negotiated stays on
 * the session from one request to the next, so tests that run independent rows build new objects
 * per row, while tests of that carry-over reuse the fixture's.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/RecordingLogSink.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/target/login/DiscoveryPhase.h"
#include "iscsilib/target/login/FullFeaturePhase.h"
#include "iscsilib/target/login/LoginPhase.h"

namespace iscsilib::target {
namespace {

using Texts = std::vector<std::string>;
using pdu::ELoginStageCode;

// The stages of a request from the operational stage, with T set.
SLoginStage Stage(ELoginStageCode next) {
    // The callers differ in the next stage alone: LoginOperationalNegotiation keeps the login
    // where it is, FullFeaturePhase asks to leave it.
    return SLoginStage{ELoginStageCode::LoginOperationalNegotiation, next, true};
}

// "key=value" of each pair, in order.
Texts ToTexts(const std::list<SPair>& pairs) {
    // A vector keeps repeated keys and their order, so a comparison also catches a missing,
    // doubled or moved answer.
    Texts texts;
    for (const SPair& pair : pairs) {
        texts.push_back(pair.Key + "=" + pair.Value);
    }
    return texts;
}

class LoginPhase : public ::testing::Test {
protected:
    // Default member initializers run before this body, so m_Server already exists. Googletest
    // builds a new fixture for each test, so the registration does not carry over between tests.
    LoginPhase() {
        m_Server->RegisterTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:disk"));
    }
    Texts Login(const std::list<SPair>& request, ELoginStageCode stage) {
        std::list<SPair> response;
        SLoginStage stages = Stage(stage);
        m_Phase->HandleLogin(request, response, stages);
        return ToTexts(response);
    }
    // Runs the login and returns the CLoginExc status it raised.
    CLoginExc::EStatus LoginError(const std::list<SPair>& request, ELoginStageCode stage) {
        // An exception of an unrelated type is not caught here and fails the test with its own
        // message.
        try {
            Login(request, stage);
        } catch (const CLoginExc& e) {
            return e.GetStatus();
        }
        ADD_FAILURE() << "no login error";
        // The failure is already recorded; this only gives the function a value to return.
        return CLoginExc::Success;
    }

    std::shared_ptr<CIscsiServerCtx> m_Server = std::make_shared<CIscsiServerCtx>();
    // The 5 is the session number that the log lines and GetSessionId are expected to show.
    std::shared_ptr<CSessionContext> m_Session = std::make_shared<CSessionContext>(5);
    // Must stay below m_Server and m_Session, because members are initialized in order of
    // declaration and this one uses both. The text argument comes back in the TargetAddress
    // answers, followed by ",1".
    std::shared_ptr<CLoginPhase> m_Phase =
        std::make_shared<CLoginPhase>(m_Session, m_Server, "192.0.2.7:3260");
};

// Answers are the target's own values, not an echo of the offer: an offered length of 65536 is
// answered with 262144, while 65536 is what the session records. The portal group tag comes first
// even when the request is empty.
TEST_F(LoginPhase, AnswersKnownKeysInRequestOrderAfterPortalGroupTag) {
    struct SCase {
        const char* name;
        std::list<SPair> request;
        Texts answers;                   // after "TargetPortalGroupTag=1"
        unsigned long initiatorMaxRecv;  // recorded MaxRecvDataSegmentLength
    };
    // A recorded length of 8192 marks the rows that send no MaxRecvDataSegmentLength, where the
    // session still reports its starting value. With 4096 and then 16384 in one request, 16384
    // remains.
    const SCase cases[] = {
        {"typical first request",
         {{"InitiatorName", "iqn.1993-08.org.debian:01:abc"},
          {"HeaderDigest", "CRC32C,None"},
          {"MaxRecvDataSegmentLength", "65536"}},
         {"HeaderDigest=None", "MaxRecvDataSegmentLength=262144"},
         65536},
        {"no keys", {}, {}, 8192},
        {"offers do not change answers",
         {{"FirstBurstLength", "8192"}, {"ImmediateData", "No"}, {"MaxConnections", "8"}},
         {"FirstBurstLength=65536", "ImmediateData=Yes", "MaxConnections=1"},
         8192},
        {"repeated keys are answered each time; the last length counts",
         {{"MaxRecvDataSegmentLength", "4096"},
          {"DataDigest", "None"},
          {"MaxRecvDataSegmentLength", "16384"},
          {"DataDigest", "CRC32C"}},
         {"MaxRecvDataSegmentLength=262144", "DataDigest=None", "MaxRecvDataSegmentLength=262144",
          "DataDigest=None"},
         16384},
        {"unknown and unanswered keys are dropped",
         {{"X-com.example.Private", "1"},
          {"InitiatorAlias", "host"},
          {"TargetAlias", "disk"},
          {"SendTargets", "All"},
          {"CHAP_A", "5"},
          {"headerdigest", "None"},  // keys are case-sensitive
          {"TargetPortalGroupTag", "1"},
          {"ErrorRecoveryLevel", "2"}},
         {"ErrorRecoveryLevel=0"},
         8192},
        {"SessionType and TargetName are acted on, not answered",
         {{"SessionType", "Discovery"}, {"TargetName", "iqn.x"}, {"OFMarker", "Yes"}},
         {"OFMarker=No"},
         8192},
        {"every answered key",
         {{"DataSequenceInOrder", "No"},
          {"DataPDUInOrder", "No"},
          {"MaxOutstandingR2T", "4"},
          {"MaxBurstLength", "1048576"},
          {"InitialR2T", "No"},
          {"IFMarker", "Yes"},
          {"DefaultTime2Retain", "20"},
          {"DefaultTime2Wait", "0"},
          {"AuthMethod", "CHAP,None"}},
         {"DataSequenceInOrder=Yes", "DataPDUInOrder=Yes", "MaxOutstandingR2T=1",
          "MaxBurstLength=262144", "InitialR2T=Yes", "IFMarker=No", "DefaultTime2Retain=0",
          "DefaultTime2Wait=2", "AuthMethod=None"},
         8192},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new session per row keeps a length recorded by one row out of the next.
        auto session = std::make_shared<CSessionContext>(5);
        // Built without the address argument, since no TargetAddress is looked at here.
        CLoginPhase phase(session, m_Server);
        std::list<SPair> response;
        SLoginStage stage = Stage(ELoginStageCode::LoginOperationalNegotiation);
        phase.HandleLogin(c.request, response, stage);
        Texts expected{"TargetPortalGroupTag=1"};
        expected.insert(expected.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(ToTexts(response), expected);
        EXPECT_EQ(session->GetSessionParameters()->GetInitiatorMaxRecvLength(), c.initiatorMaxRecv);
        // The next stage is still operational negotiation, so there is no phase to move to,
        // whatever keys were sent.
        EXPECT_FALSE(phase.TryGetNextPhase());
    }
}

// The session type is matched exactly: other case, an empty value and a trailing space are all
// refused. The length after the bad key is a probe, as the session would report 512 instead of
// 8192 had it been read.
TEST_F(LoginPhase, UnsupportedSessionTypeStopsNegotiation) {
    for (const char* type : {"normal", "DISCOVERY", "", "Normal "}) {
        SCOPED_TRACE(type);
        auto session = std::make_shared<CSessionContext>(5);
        CLoginPhase phase(session, m_Server);
        std::list<SPair> response;
        try {
            phase.NegotiateParameters({{"SessionType", type}, {"MaxRecvDataSegmentLength", "512"}},
                                      response);
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetRawStatus(), 0x0209u);
            EXPECT_EQ(e.GetTrace(), std::vector<std::string>{"Unexpected session type."});
        }
        // Nothing after the bad key was looked at.
        EXPECT_EQ(session->GetSessionParameters()->GetInitiatorMaxRecvLength(), 8192u);
        // A refused type leaves the session untyped, as it was before the request.
        EXPECT_EQ(session->GetType(), ESessionType::NotSet);
        EXPECT_TRUE(response.empty());
    }
}

// Uses one phase for two requests. The first sets the type but stays in negotiation, so nothing is
// offered; the second is empty and moves on, and the choice of phase rests on the type kept in the
// session.
TEST_F(LoginPhase, DiscoveryLoginOffersDiscoveryPhaseAndLogsSteps) {
    // Created before the first login so that it records both. The single line expected at the end
    // shows that the request which stayed in negotiation logged nothing at Info level.
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    EXPECT_EQ(Login({{"SessionType", "Discovery"}}, ELoginStageCode::LoginOperationalNegotiation),
              Texts{"TargetPortalGroupTag=1"});
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
    EXPECT_EQ(m_Session->GetType(), ESessionType::Discovery);

    // The type negotiated by an earlier request holds for the request that moves on.
    EXPECT_EQ(Login({}, ELoginStageCode::FullFeaturePhase), Texts{"TargetPortalGroupTag=1"});
    // The cast gives null both for no phase and for a phase of another type, so the assertion
    // below must come before the pointer is used.
    auto next = std::dynamic_pointer_cast<CDiscoveryPhase>(m_Phase->TryGetNextPhase());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSessionId(), 5);
    std::list<SPair> targets;
    next->HandleSendTargets("All", targets);
    // Each target gives a TargetName followed by its TargetAddress, and the pair order is part of
    // the check.
    EXPECT_EQ(ToTexts(targets),
              (Texts{"TargetName=iqn.2024-01.test:disk", "TargetAddress=192.0.2.7:3260,1"}));
    EXPECT_EQ(m_Phase->TryGetNextPhase(), next);  // asking does not clear it

    EXPECT_EQ(log.At(logging::ELevel::Info),
              (Texts{"Login from [], session [5] to a discovery session."}));
}

// A single request can name the type and the target and leave the login at once. The target is
// looked up by name on the way out, and the log line carries that name.
TEST_F(LoginPhase, NormalLoginOffersFullFeaturePhaseOfNamedTarget) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    // The returned answers are ignored here; this test is about the phase and the log.
    Login({{"SessionType", "Normal"}, {"TargetName", "iqn.2024-01.test:disk"}},
          ELoginStageCode::FullFeaturePhase);
    auto next = std::dynamic_pointer_cast<CFullFeaturePhase>(m_Phase->TryGetNextPhase());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSessionId(), 5);
    std::list<SPair> targets;
    next->HandleSendTargets("iqn.2024-01.test:disk", targets);
    EXPECT_EQ(ToTexts(targets),
              (Texts{"TargetName=iqn.2024-01.test:disk", "TargetAddress=192.0.2.7:3260,1"}));
    EXPECT_EQ(m_Session->GetType(), ESessionType::Normal);
    EXPECT_EQ(log.At(logging::ELevel::Info),
              (Texts{"Login from [], target [iqn.2024-01.test:disk], session [5] to the full "
                     "feature phase."}));
}

// A second connection of a session has its type from the session and needs no SessionType.
TEST_F(LoginPhase, JoiningConnectionTakesSessionTypeFromSession) {
    // Stands for what an earlier connection's login left behind. The joining phase is a new
    // object, so the shared session is what tells it the type.
    m_Session->SetType(ESessionType::Normal);
    CLoginPhase joining(m_Session, m_Server);
    std::list<SPair> response;
    SLoginStage stage = Stage(ELoginStageCode::FullFeaturePhase);
    joining.HandleLogin({{"TargetName", "iqn.2024-01.test:disk"}}, response, stage);
    EXPECT_TRUE(std::dynamic_pointer_cast<CFullFeaturePhase>(joining.TryGetNextPhase()));
}

// The fixture's session has no type yet and the request gives none. The login raises an error
// instead of assuming a type, even though the target named does exist.
TEST_F(LoginPhase, FullFeatureRequestWithoutSessionTypeIsMissingParameter) {
    EXPECT_EQ(
        LoginError({{"TargetName", "iqn.2024-01.test:disk"}}, ELoginStageCode::FullFeaturePhase),
        CLoginExc::MissingParameter);
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
}

// The lookup needs the whole name: a different name fails, and so does the registered name with
// one character added. The failure is a CRuntimeExc from the lookup, and no phase is left on
// offer.
TEST_F(LoginPhase, NormalLoginToUnknownTargetFails) {
    for (const char* name : {"iqn.2024-01.test:other", "iqn.2024-01.test:disk1", ""}) {
        SCOPED_TRACE(name);
        auto phase = std::make_shared<CLoginPhase>(m_Session, m_Server);
        std::list<SPair> request{{"SessionType", "Normal"}};
        // The empty row leaves the key out altogether; the lookup then fails with empty brackets
        // in its message.
        if (*name != '\0') {
            request.push_back({"TargetName", name});
        }
        std::list<SPair> response;
        try {
            SLoginStage stage = Stage(ELoginStageCode::FullFeaturePhase);
            phase->HandleLogin(request, response, stage);
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()), "ISCSI target [" + std::string(name) + "] not found.");
        }
        EXPECT_FALSE(phase->TryGetNextPhase());
    }
}

// During login the phase raises the same status and text for logout, SendTargets and SCSI
// requests. None of them may add to the response, move the phase on or disturb its session number.
TEST_F(LoginPhase, RefusesEverythingButLogin) {
    auto expectInvalid = [](const char* what, const std::function<void()>& call) {
        SCOPED_TRACE(what);
        try {
            call();
            // If the call returns, this records the failure under the name given in what, so the
            // request type that got through can be told apart.
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), CLoginExc::InvalidDuringLogin);
            EXPECT_STREQ(e.what(), "Invalid Request type during Login.");
        }
    };
    std::list<SPair> response;
    char status = 0;
    std::shared_ptr<cnt::array_t<char>> dataIn;
    std::shared_ptr<cnt::array_t<char>> sense;
    expectInvalid("logout", [&] { m_Phase->HandleLogout(); });
    expectInvalid("send targets", [&] { m_Phase->HandleSendTargets("All", response); });
    expectInvalid("scsi", [&] {
        m_Phase->HandleScsi(std::make_shared<cnt::array_t<char>>(16), nullptr, 0, status, dataIn,
                            sense);
    });
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
    EXPECT_EQ(m_Phase->GetSessionId(), 5);
}

}  // namespace
}  // namespace iscsilib::target
