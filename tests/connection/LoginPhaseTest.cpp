/*
 * Logs in to a server that knows one target and checks the answers, the error statuses and the
 * phase offered next. Named adds the InitiatorName a request needs, Stage builds its stage flags,
 * and ToTexts flattens the answers so that their order and repeats are compared too. Negotiated
 * values end up in the session context, so the tests read them there rather than from the answers.
 * Some tests send successive requests to the fixture's phase, while the tables build a phase and
 * session per row so that rows cannot influence each other. A refusal arrives as a CLoginExc, and
 * an accepted move to the full feature phase shows up through TryGetNextPhase.
 */
#include <algorithm>
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "fakes/RecordingLogSink.h"
#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/DiscoveryPhase.h"
#include "iscsilib/connection/FullFeaturePhase.h"
#include "iscsilib/connection/LoginPhase.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

using Texts = std::vector<std::string>;
using pdu::ELoginStageCode;

// The expected log lines repeat this name literally, so a change here has to be made there as
// well.
const char* const kInitiator = "iqn.1993-08.org.debian:01:abc";

// The stages of a request in the operational stage, with T set when it moves on.
SLoginStage Stage(ELoginStageCode next) {
    return SLoginStage{ELoginStageCode::LoginOperationalNegotiation, next,
                       next != ELoginStageCode::LoginOperationalNegotiation};
}

// The request with the InitiatorName every first request carries.
std::list<SPair> Named(std::list<SPair> request) {
    // A request that already has the key is left as it is, because repeated keys are processed
    // each time they occur. The list is taken by value, so the caller's request, often a row of a
    // const table, stays unchanged.
    if (std::none_of(request.begin(), request.end(),
                     [](const SPair& pair) { return pair.Key == "InitiatorName"; })) {
        request.push_front({"InitiatorName", kInitiator});
    }
    return request;
}

// "key=value" of each pair, in order.
Texts ToTexts(const std::list<SPair>& pairs) {
    // A vector keeps order and duplicates, both of which the tests compare; a map would lose them.
    Texts texts;
    for (const SPair& pair : pairs) {
        texts.push_back(pair.Key + "=" + pair.Value);
    }
    return texts;
}

// One phase serves a whole test, so consecutive Login calls act as consecutive requests of the
// same connection.
class LoginPhase : public ::testing::Test {
protected:
    // The target is registered after m_Phase has been constructed, since member initializers run
    // before this body. That works because the phase shares the server object and looks targets up
    // when a request names them.
    LoginPhase() {
        m_Server->RegisterTarget(std::make_shared<CIscsiTarget>("iqn.2024-01.test:disk"));
    }
    // Returns just the answers. The stage the phase hands back is dropped, so a test that cares
    // about transit has to call HandleLogin itself. A CLoginExc passes through to the caller.
    Texts Login(const std::list<SPair>& request, ELoginStageCode stage) {
        std::list<SPair> response;
        SLoginStage stages = Stage(stage);
        m_Phase->HandleLogin(Named(request), response, stages);
        return ToTexts(response);
    }
    // Runs the login and returns the CLoginExc status it raised.
    CLoginExc::EStatus LoginError(const std::list<SPair>& request, ELoginStageCode stage) {
        try {
            Login(request, stage);
        } catch (const CLoginExc& e) {
            return e.GetStatus();
        }
        // Reached only when the login was accepted. The failure is recorded here, and Success is
        // returned because some value is needed; it cannot match the error status a caller
        // expects.
        ADD_FAILURE() << "no login error";
        return CLoginExc::Success;
    }

    std::shared_ptr<CIscsiServerCtx> m_Server = std::make_shared<CIscsiServerCtx>();
    std::shared_ptr<CSessionContext> m_Session = std::make_shared<CSessionContext>(5);
    // Must stay below m_Server and m_Session: members are initialized in declaration order, and
    // this one is built from the other two.
    std::shared_ptr<CLoginPhase> m_Phase =
        std::make_shared<CLoginPhase>(m_Session, m_Server, "192.0.2.7:3260");
};

// Each key is answered with its result function over the offer and the target's value
// (RFC 3720, sections 5.2.2 and 12), in request order after the portal group tag, the security
// keys last; the results that shape the data flow are kept.
TEST_F(LoginPhase, NegotiatesEveryKeyByItsResultFunction) {
    struct SCase {
        const char* name;
        std::list<SPair> request;
        Texts answers;  // after "TargetPortalGroupTag=1"
        // The length the initiator declared for itself, not the one answered. An offer of 65536 is
        // stored as 65536 while the answer states the target's own 262144. Without an offer it
        // stays at 8192.
        unsigned long initiatorMaxRecv;
        // The smaller of the offer and the target's 262144: an offer of 1048576 leaves 262144, and
        // "0x1000" is read as hexadecimal and gives 4096.
        unsigned long maxBurst;
        // The value in effect, which can be lower than the one answered. With MaxBurstLength at
        // 4096 an offer of 65536 is answered with 65536, yet 4096 applies. The cap follows the
        // latest MaxBurstLength: offers of 8192 and then 16384 leave 16384 here, so the earlier,
        // lower cap must not stick.
        unsigned long firstBurst;
        bool immediateData;
    };
    // The result functions by example: DefaultTime2Wait takes the maximum, so 20 against the
    // target's 2 gives 20 and an offer of 0 gives 2; DefaultTime2Retain takes the minimum, so 20
    // against 0 gives 0. In the rejected offers, 511 and 16777216 lie one outside the permitted
    // range of 512 to 16777215, and "yes" fails because values are case-sensitive. A rejected key
    // does not fail the login, and the keys after it are still answered.
    const SCase cases[] = {
        {"typical first request",
         {{"InitiatorName", kInitiator},
          {"HeaderDigest", "CRC32C,None"},
          {"MaxRecvDataSegmentLength", "65536"}},
         {"HeaderDigest=None", "MaxRecvDataSegmentLength=262144"},
         65536,
         262144,
         65536,
         true},
        {"no keys", {}, {}, 8192, 262144, 65536, true},
        {"minimum, maximum, and, or",
         {{"FirstBurstLength", "8192"},
          {"MaxBurstLength", "1048576"},
          {"ImmediateData", "No"},
          {"InitialR2T", "No"},
          {"DataPDUInOrder", "No"},
          {"DataSequenceInOrder", "No"},
          {"IFMarker", "Yes"},
          {"OFMarker", "No"},
          {"MaxConnections", "8"},
          {"MaxOutstandingR2T", "4"},
          {"ErrorRecoveryLevel", "2"},
          {"DefaultTime2Wait", "20"},
          {"DefaultTime2Retain", "20"}},
         {"FirstBurstLength=8192", "MaxBurstLength=262144", "ImmediateData=No", "InitialR2T=Yes",
          "DataPDUInOrder=Yes", "DataSequenceInOrder=Yes", "IFMarker=No", "OFMarker=No",
          "MaxConnections=1", "MaxOutstandingR2T=1", "ErrorRecoveryLevel=0", "DefaultTime2Wait=20",
          "DefaultTime2Retain=0"},
         8192,
         262144,
         8192,
         false},
        {"smaller burst lengths are taken; FirstBurstLength never exceeds MaxBurstLength",
         {{"MaxBurstLength", "0x1000"},
          {"FirstBurstLength", "65536"},
          {"ImmediateData", "Yes"},
          {"DefaultTime2Wait", "0"}},
         {"MaxBurstLength=4096", "FirstBurstLength=65536", "ImmediateData=Yes",
          "DefaultTime2Wait=2"},
         8192,
         4096,
         4096,
         true},
        {"offers without an acceptable value are rejected and change nothing",
         {{"HeaderDigest", "CRC32C"},
          {"AuthMethod", "CHAP"},
          {"ImmediateData", "yes"},
          {"MaxBurstLength", "511"},
          {"FirstBurstLength", "16777216"},
          {"MaxRecvDataSegmentLength", "0"},
          {"MaxConnections", "0"},
          {"ErrorRecoveryLevel", "3"},
          {"DefaultTime2Wait", "abc"},
          {"MaxOutstandingR2T", ""}},
         {"HeaderDigest=Reject", "ImmediateData=Reject", "MaxBurstLength=Reject",
          "FirstBurstLength=Reject", "MaxRecvDataSegmentLength=Reject", "MaxConnections=Reject",
          "ErrorRecoveryLevel=Reject", "DefaultTime2Wait=Reject", "MaxOutstandingR2T=Reject",
          "AuthMethod=Reject"},
         8192,
         262144,
         65536,
         true},
        {"AuthMethod None is chosen from a list",
         {{"AuthMethod", "CHAP,None"}, {"DataDigest", "None,CRC32C"}},
         {"DataDigest=None", "AuthMethod=None"},
         8192,
         262144,
         65536,
         true},
        {"unknown keys are not understood; declarations get no answer",
         {{"X-com.example.Private", "1"},
          {"InitiatorAlias", "host"},
          {"TargetAlias", "disk"},
          {"TargetPortalGroupTag", "1"},
          {"SendTargets", "All"},
          {"CHAP_A", "5"},
          {"headerdigest", "None"},  // keys are case-sensitive
          {"IFMarkInt", "2048"}},
         {"X-com.example.Private=NotUnderstood", "SendTargets=NotUnderstood",
          "headerdigest=NotUnderstood", "IFMarkInt=Irrelevant", "CHAP_A=NotUnderstood"},
         8192,
         262144,
         65536,
         true},
        {"repeated keys are answered each time; the last value counts",
         {{"MaxRecvDataSegmentLength", "4096"},
          {"DataDigest", "None"},
          {"MaxRecvDataSegmentLength", "16384"},
          {"MaxBurstLength", "8192"},
          {"MaxBurstLength", "16384"}},
         {"MaxRecvDataSegmentLength=262144", "DataDigest=None", "MaxRecvDataSegmentLength=262144",
          "MaxBurstLength=8192", "MaxBurstLength=16384"},
         16384,
         16384,
         16384,
         true},
        {"SessionType and TargetName are acted on, not answered",
         {{"SessionType", "Discovery"}, {"TargetName", "iqn.x"}, {"OFMarker", "Yes"}},
         {"OFMarker=No"},
         8192,
         262144,
         65536,
         true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // Negotiated values are stored in the session, so a shared one would carry a row's burst
        // lengths into the next row.
        auto session = std::make_shared<CSessionContext>(5);
        CLoginPhase phase(session, m_Server);
        std::list<SPair> response;
        // The request is sent in the security stage although it carries operational keys, and they
        // are negotiated there all the same.
        SLoginStage stage{ELoginStageCode::SecurityNegotiation,
                          ELoginStageCode::LoginOperationalNegotiation, true};
        phase.HandleLogin(Named(c.request), response, stage);
        // The portal group tag leads the answer even when the request offers no keys of its own,
        // so the table leaves it out.
        Texts expected{"TargetPortalGroupTag=1"};
        expected.insert(expected.end(), c.answers.begin(), c.answers.end());
        EXPECT_EQ(ToTexts(response), expected);
        // Read from the session because the answers alone do not show the values in effect, as
        // with a capped FirstBurstLength.
        const auto parameters = session->GetSessionParameters();
        EXPECT_EQ(parameters->GetInitiatorMaxRecvLength(), c.initiatorMaxRecv);
        EXPECT_EQ(parameters->GetMaxBurstLength(), c.maxBurst);
        EXPECT_EQ(parameters->GetFirstBurstLength(), c.firstBurst);
        EXPECT_EQ(parameters->IsImmediateDataAllowed(), c.immediateData);
        // Nothing demands authentication here, so the move is granted, including in the row whose
        // AuthMethod offer is rejected.
        EXPECT_TRUE(stage.transit);
        // The request moves to the operational stage only, so there is no phase to hand over to
        // yet.
        EXPECT_FALSE(phase.TryGetNextPhase());
    }
}

TEST_F(LoginPhase, UnsupportedSessionTypeStopsNegotiation) {
    // The first two differ from valid values only in case and the last only by a trailing space,
    // so the comparison has to be exact, without folding or trimming.
    for (const char* type : {"normal", "DISCOVERY", "", "Normal "}) {
        SCOPED_TRACE(type);
        auto session = std::make_shared<CSessionContext>(5);
        CLoginPhase phase(session, m_Server);
        std::list<SPair> response;
        try {
            // NegotiateParameters is called directly, so no stage or InitiatorName is involved.
            // The order of the pairs matters: 512 is a valid length, and it would replace the
            // default 8192 if negotiation went on past the bad SessionType.
            phase.NegotiateParameters({{"SessionType", type}, {"MaxRecvDataSegmentLength", "512"}},
                                      response);
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetRawStatus(), 0x0209u);
            EXPECT_EQ(e.GetTrace(), std::vector<std::string>{"Unexpected session type."});
        }
        // Nothing after the bad key was looked at.
        EXPECT_EQ(session->GetSessionParameters()->GetInitiatorMaxRecvLength(), 8192u);
        // The type has to remain unset, since later requests on the session rely on the stored
        // one.
        EXPECT_EQ(session->GetType(), ESessionType::NotSet);
        EXPECT_TRUE(response.empty());
    }
}

TEST_F(LoginPhase, DiscoveryLoginOffersDiscoveryPhaseAndLogsSteps) {
    // Created ahead of the logins so that it records what they log; the check at the end expects
    // exactly one line at this level.
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    EXPECT_EQ(Login({{"SessionType", "Discovery"}}, ELoginStageCode::LoginOperationalNegotiation),
              Texts{"TargetPortalGroupTag=1"});
    // The type is known by now, but this request stayed in the operational stage, and a phase is
    // offered only when a request moves on to full feature.
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
    EXPECT_EQ(m_Session->GetType(), ESessionType::Discovery);

    // The type negotiated by an earlier request holds for the request that moves on.
    EXPECT_EQ(Login({}, ELoginStageCode::FullFeaturePhase), Texts{"TargetPortalGroupTag=1"});
    auto next = std::dynamic_pointer_cast<CDiscoveryPhase>(m_Phase->TryGetNextPhase());
    // ASSERT rather than EXPECT, because next is dereferenced below and a failed cast yields null.
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSessionId(), 5);
    std::list<SPair> targets;
    next->HandleSendTargets("All", targets);
    EXPECT_EQ(ToTexts(targets),
              (Texts{"TargetName=iqn.2024-01.test:disk", "TargetAddress=192.0.2.7:3260,1"}));
    EXPECT_EQ(m_Phase->TryGetNextPhase(), next);  // asking does not clear it

    // Two requests were sent but one line is logged, for the move to the discovery session. The
    // brackets after "from" are empty because the fixture constructs its phase without a peer
    // address.
    EXPECT_EQ(log.At(logging::ELevel::Info),
              (Texts{"Login from [], initiator [iqn.1993-08.org.debian:01:abc], session [5] to a "
                     "discovery session."}));
}

TEST_F(LoginPhase, NormalLoginOffersFullFeaturePhaseOfNamedTarget) {
    fakes::CRecordingLogSink log(logging::ELevel::Info);
    // Type, target and the move to full feature all arrive in one request, so a login needs no
    // separate round for each.
    Login({{"SessionType", "Normal"}, {"TargetName", "iqn.2024-01.test:disk"}},
          ELoginStageCode::FullFeaturePhase);
    auto next = std::dynamic_pointer_cast<CFullFeaturePhase>(m_Phase->TryGetNextPhase());
    ASSERT_TRUE(next);
    EXPECT_EQ(next->GetSessionId(), 5);
    std::list<SPair> targets;
    // The phase answers for the target that was named at login, which shows that the lookup result
    // was handed over to it.
    next->HandleSendTargets("iqn.2024-01.test:disk", targets);
    EXPECT_EQ(ToTexts(targets),
              (Texts{"TargetName=iqn.2024-01.test:disk", "TargetAddress=192.0.2.7:3260,1"}));
    EXPECT_EQ(m_Session->GetType(), ESessionType::Normal);
    EXPECT_EQ(log.At(logging::ELevel::Info),
              (Texts{"Login from [], initiator [iqn.1993-08.org.debian:01:abc], target "
                     "[iqn.2024-01.test:disk], session [5] to the full feature phase."}));
}

// A second connection of a session has its type from the session and needs no SessionType.
TEST_F(LoginPhase, JoiningConnectionTakesSessionTypeFromSession) {
    // Stands in for the first connection, which would have stored the type in the shared session
    // during its own login.
    m_Session->SetType(ESessionType::Normal);
    CLoginPhase joining(m_Session, m_Server);
    std::list<SPair> response;
    SLoginStage stage = Stage(ELoginStageCode::FullFeaturePhase);
    // The target still has to be named, because only the session type is taken over from the
    // session.
    joining.HandleLogin(Named({{"TargetName", "iqn.2024-01.test:disk"}}), response, stage);
    EXPECT_TRUE(std::dynamic_pointer_cast<CFullFeaturePhase>(joining.TryGetNextPhase()));
}

// The same request succeeds on a session that already has a type. Here the type is still NotSet,
// so there is nothing to choose the next phase by.
TEST_F(LoginPhase, FullFeatureRequestWithoutSessionTypeIsMissingParameter) {
    EXPECT_EQ(
        LoginError({{"TargetName", "iqn.2024-01.test:disk"}}, ELoginStageCode::FullFeaturePhase),
        CLoginExc::MissingParameter);
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
}

// The target is looked up as soon as it is named, in whatever stage; a normal session that
// asks for the full feature phase without naming one misses a parameter.
TEST_F(LoginPhase, NormalLoginToUnknownTargetIsRefusedAtOnce) {
    struct SCase {
        const char* name;
        std::list<SPair> request;
        // Kept per case because the first row starts in the security stage, which Stage cannot
        // express.
        SLoginStage stage;
        CLoginExc::EStatus status;
        std::vector<std::string> trace;
    };
    // The first row names the target ahead of SessionType, so the refusal must not depend on the
    // order of the keys. In the second, the registered name is a prefix of the requested one,
    // which would be found if names were not compared in full.
    const SCase cases[] = {
        {"unknown name in the security stage",
         {{"TargetName", "iqn.2024-01.test:other"}, {"SessionType", "Normal"}},
         SLoginStage{ELoginStageCode::SecurityNegotiation,
                     ELoginStageCode::LoginOperationalNegotiation, true},
         CLoginExc::NotFound,
         {"ISCSI target [iqn.2024-01.test:other] not found."}},
        {"a longer name",
         {{"SessionType", "Normal"}, {"TargetName", "iqn.2024-01.test:disk1"}},
         Stage(ELoginStageCode::FullFeaturePhase),
         CLoginExc::NotFound,
         {"ISCSI target [iqn.2024-01.test:disk1] not found."}},
        {"no target name",
         {{"SessionType", "Normal"}},
         Stage(ELoginStageCode::FullFeaturePhase),
         CLoginExc::MissingParameter,
         {"A normal session needs a TargetName."}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto phase = std::make_shared<CLoginPhase>(std::make_shared<CSessionContext>(5), m_Server);
        std::list<SPair> response;
        // HandleLogin may change the stage, and the table is const, so it works on a copy.
        SLoginStage stage = c.stage;
        try {
            phase->HandleLogin(Named(c.request), response, stage);
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), c.status);
            // The trace is compared as a whole list, so an extra message fails the test just as a
            // wrong one does.
            EXPECT_EQ(e.GetTrace(), c.trace);
        }
        EXPECT_FALSE(phase->TryGetNextPhase());
    }
}

TEST_F(LoginPhase, RefusesEverythingButLogin) {
    // Runs one call and expects the same status and message whatever the operation. The trace
    // names the operation, since the failure itself would be reported from inside this lambda.
    auto expectInvalid = [](const char* what, const std::function<void()>& call) {
        SCOPED_TRACE(what);
        try {
            call();
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), CLoginExc::InvalidDuringLogin);
            // what() returns a C string, so the text has to be compared with STREQ; EXPECT_EQ
            // would compare pointers.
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
    // HandleSendTargets was given this list, so an empty one shows that it was refused before any
    // target was added.
    EXPECT_TRUE(response.empty());
    EXPECT_FALSE(m_Phase->TryGetNextPhase());
}

}  // namespace
}  // namespace iscsilib::target
