// The login phase's security: CHAP in the security stage and the targets' access lists.
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "iscsilib/LoginExc.h"
#include "iscsilib/auth/Chap.h"
#include "iscsilib/connection/DiscoveryPhase.h"
#include "iscsilib/connection/FullFeaturePhase.h"
#include "iscsilib/connection/LoginPhase.h"

namespace iscsilib::target {
namespace {

using pdu::ELoginStageCode;
constexpr auto kSecurity = ELoginStageCode::SecurityNegotiation;
constexpr auto kOperational = ELoginStageCode::LoginOperationalNegotiation;
constexpr auto kFullFeature = ELoginStageCode::FullFeaturePhase;

const char* const kHost = "iqn.2026-01.test:host1";
const char* const kChapTarget = "iqn.2026-01.test:chap";
const char* const kOpenTarget = "iqn.2026-01.test:open";
const char* const kListedTarget = "iqn.2026-01.test:listed";
// The tests send "alice" as a literal CHAP_N, so renaming the user here means changing them too.
// The secret needs no such care, since the target and RightResponse both read it from this object.
const SChapSettings kChap{"alice", "initiator-secret-12", "", ""};

// The tests fill this by position. current and next have the same type, so swapping them in an
// initializer still compiles and sends a different request.
struct SRequest {
    std::list<SPair> keys;
    ELoginStageCode current;
    ELoginStageCode next;
    bool transit;
};

// What came back from one request: the answered pairs, and the transit flag as the phase left it,
// which can differ from the one requested.
struct SAnswer {
    std::list<SPair> keys;
    bool transit;
};

// Returns the first match, so a repeated key shows its earliest value. A missing key yields
// "(none)", which makes a failed comparison readable; it is not a number, so std::stoi throws on
// it if an answer lacks CHAP_I.
std::string Value(const std::list<SPair>& keys, const std::string& key) {
    for (const SPair& pair : keys) {
        if (pair.Key == key) {
            return pair.Value;
        }
    }
    return "(none)";
}

// The CHAP_R that proves kChap's secret for the CHAP_I and CHAP_C of an answer.
std::string RightResponse(const SAnswer& challenge) {
    chap::bytes_t bytes;
    EXPECT_TRUE(chap::DecodeBinary(Value(challenge.keys, "CHAP_C"), bytes));
    // CHAP_I is parsed as decimal text and narrowed to the one octet that goes into the digest;
    // for example, "200" becomes the byte 0xC8. A hexadecimal form such as "0x1F" would stop at
    // the x and give 0.
    const auto identifier = static_cast<unsigned char>(std::stoi(Value(challenge.keys, "CHAP_I")));
    // The digest covers the identifier, the secret and the decoded challenge bytes, not the
    // challenge's text. The result therefore fits this one challenge, and each exchange has to
    // compute its own.
    return chap::EncodeHex(chap::Md5Response(identifier, kChap.initiatorSecret, bytes));
}

// Holds a server with three targets: one that demands CHAP, one open, and one restricted by an
// access list. GoogleTest builds a new fixture for each test, so server settings changed in one
// test, such as the discovery credentials, do not reach another.
class LoginPhaseSecurity : public ::testing::Test {
protected:
    LoginPhaseSecurity() {
        auto chapTarget = std::make_shared<CIscsiTarget>(kChapTarget);
        chapTarget->SetChap(kChap);
        m_Server->RegisterTarget(chapTarget);
        m_Server->RegisterTarget(std::make_shared<CIscsiTarget>(kOpenTarget));
        auto listed = std::make_shared<CIscsiTarget>(kListedTarget);
        CInitiatorAccessList list;
        list.AllowName(kHost);
        list.AllowAddress("192.0.2.0/24");
        listed->SetAccessList(list);
        m_Server->RegisterTarget(listed);
    }

    std::shared_ptr<CLoginPhase> NewPhase(const std::string& peer = "192.0.2.7:50000") {
        return std::make_shared<CLoginPhase>(std::make_shared<CSessionContext>(3), m_Server,
                                             "192.0.2.1:3260", peer);
    }
    static SAnswer Send(CLoginPhase& phase, const SRequest& request) {
        // HandleLogin takes the stage by reference and may clear transit to hold the initiator
        // where it is, so the flag is copied back afterwards. When the login is refused the
        // exception passes through here and no answer is returned.
        SLoginStage stage{request.current, request.next, request.transit};
        SAnswer answer;
        phase.HandleLogin(request.keys, answer.keys, stage);
        answer.transit = stage.transit;
        return answer;
    }
    // The requests up to the challenge of kChapTarget, leaving for the operational stage.
    static SAnswer Challenge(CLoginPhase& phase) {
        // Both methods are offered, yet this target has to pick CHAP; the targets without
        // credentials answer the same offer with None. The request already asks to leave the
        // stage, so a transit that comes back false shows that the phase withheld the move.
        const SAnswer method = Send(phase, {{{"InitiatorName", kHost},
                                             {"SessionType", "Normal"},
                                             {"TargetName", kChapTarget},
                                             {"AuthMethod", "CHAP,None"}},
                                            kSecurity,
                                            kOperational,
                                            true});
        EXPECT_EQ(Value(method.keys, "AuthMethod"), "CHAP");
        EXPECT_FALSE(method.transit);
        // Choosing the algorithm brings the challenge, and CHAP_I and CHAP_C arrive in this
        // answer. The move is requested again and withheld again, because nothing has been proved
        // yet. The checks are EXPECT rather than ASSERT because an ASSERT cannot be used in a
        // function that returns a value.
        const SAnswer challenge = Send(phase, {{{"CHAP_A", "5"}}, kSecurity, kOperational, true});
        EXPECT_EQ(Value(challenge.keys, "CHAP_A"), "5");
        EXPECT_FALSE(challenge.transit);
        return challenge;
    }

    std::shared_ptr<CIscsiServerCtx> m_Server = std::make_shared<CIscsiServerCtx>();
};

TEST_F(LoginPhaseSecurity, ChapHoldsTheStageUntilTheInitiatorHasProvedItsSecret) {
    auto phase = NewPhase();
    const SAnswer challenge = Challenge(*phase);
    // The name and the response travel together, and this is the third request in a row that asks
    // for the operational stage. It is the first to be granted.
    const SAnswer proved =
        Send(*phase, {{{"CHAP_N", "alice"}, {"CHAP_R", RightResponse(challenge)}},
                      kSecurity,
                      kOperational,
                      true});
    EXPECT_TRUE(proved.transit);
    // Leaving the security stage leads only to operational negotiation, so no next phase is
    // offered yet. That comes after the request below, which moves on to the full feature phase.
    EXPECT_FALSE(phase->TryGetNextPhase());
    const SAnswer operational =
        Send(*phase, {{{"MaxRecvDataSegmentLength", "65536"}}, kOperational, kFullFeature, true});
    EXPECT_TRUE(operational.transit);
    EXPECT_TRUE(std::dynamic_pointer_cast<CFullFeaturePhase>(phase->TryGetNextPhase()));
}

// Each case sends its requests in order and expects the last to raise the given status. Together
// they cover skipping the security stage, not completing CHAP, naming the target too late, and
// failing either rule of the access list.
TEST_F(LoginPhaseSecurity, RefusesLoginsThatDoNotAuthenticateOrAreNotListed) {
    struct SCase {
        const char* name;
        const char* peer;
        bool challenged;  // the CHAP exchange of kChapTarget is at its challenge first
        std::vector<SRequest> requests;  // the last one fails
        CLoginExc::EStatus status;
    };
    // Neither list holds an AuthMethod, so a case using one sends no offer of a method at all, as
    // opposed to offering None.
    const std::list<SPair> chapTarget{
        {"InitiatorName", kHost}, {"SessionType", "Normal"}, {"TargetName", kChapTarget}};
    const std::list<SPair> openTarget{
        {"InitiatorName", kHost}, {"SessionType", "Normal"}, {"TargetName", kOpenTarget}};
    const SCase cases[] = {
        {"security stage skipped",
         "192.0.2.7:1",
         false,
         {{chapTarget, kOperational, kFullFeature, true}},
         CLoginExc::AuthenticationFailure},
        {"security stage skipped straight to full feature",
         "192.0.2.7:1",
         false,
         {{chapTarget, kSecurity, kFullFeature, true}},
         CLoginExc::AuthenticationFailure},
        {"CHAP not offered",
         "192.0.2.7:1",
         false,
         {{{{"InitiatorName", kHost},
            {"SessionType", "Normal"},
            {"TargetName", kChapTarget},
            {"AuthMethod", "None"}},
           kSecurity,
           kOperational,
           true}},
         CLoginExc::AuthenticationFailure},
        {"leaves the security stage without answering",
         "192.0.2.7:1",
         true,
         {{{}, kSecurity, kOperational, true}},
         CLoginExc::AuthenticationFailure},
        {"wrong response",
         "192.0.2.7:1",
         true,
         {{{{"CHAP_N", "alice"}, {"CHAP_R", "0x00112233445566778899aabbccddeeff"}},
           kSecurity,
           kOperational,
           true}},
         CLoginExc::AuthenticationFailure},
        // The target is the first request's: naming one later, or another, is refused.
        {"CHAP target named after the security stage",
         "192.0.2.7:1",
         false,
         {{{{"InitiatorName", kHost}, {"SessionType", "Normal"}, {"AuthMethod", "None"}},
           kSecurity,
           kOperational,
           true},
          {{{"TargetName", kChapTarget}}, kOperational, kFullFeature, true}},
         CLoginExc::InitiatorError},
        {"open target, then CHAP target at the move",
         "192.0.2.7:1",
         false,
         {{openTarget, kOperational, kOperational, false},
          {{{"TargetName", kChapTarget}}, kOperational, kFullFeature, true}},
         CLoginExc::InitiatorError},
        {"name not on the list",
         "192.0.2.7:1",
         false,
         {{{{"InitiatorName", "iqn.2026-01.test:host2"},
            {"SessionType", "Normal"},
            {"TargetName", kListedTarget}},
           kOperational,
           kFullFeature,
           true}},
         CLoginExc::AuthorizationFailure},
        {"address not on the list",
         "198.51.100.7:1",
         false,
         {{{{"InitiatorName", kHost}, {"SessionType", "Normal"}, {"TargetName", kListedTarget}},
           kOperational,
           kOperational,
           false}},
         CLoginExc::AuthorizationFailure},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        auto phase = NewPhase(c.peer);
        // Runs the two requests that lead to a challenge, so the case's own request is the third
        // of the exchange.
        if (c.challenged) {
            Challenge(*phase);
        }
        // Sends all but the last request outside the try block, so a refusal that comes too early
        // escapes and fails the test instead of passing for the expected one. With a single
        // request the loop does not run. A case needs at least one, because back() on an empty
        // vector is undefined.
        for (std::size_t i = 0; i + 1 < c.requests.size(); ++i) {
            Send(*phase, c.requests[i]);
        }
        try {
            Send(*phase, c.requests.back());
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), c.status);
        }
        // A refused login must not leave a phase behind that the connection could move on to, even
        // when earlier requests of the case were accepted.
        EXPECT_FALSE(phase->TryGetNextPhase());
    }
}

// Counterpart of the refusals: for these targets one request can go from the security stage
// directly to the full feature phase, a move that the CHAP target answers with
// AuthenticationFailure.
TEST_F(LoginPhaseSecurity, ListedInitiatorAndOpenTargetNeedNoChap) {
    for (const char* target : {kListedTarget, kOpenTarget}) {
        SCOPED_TRACE(target);
        auto phase = NewPhase();
        const SAnswer answer = Send(*phase, {{{"InitiatorName", kHost},
                                              {"SessionType", "Normal"},
                                              {"TargetName", target},
                                              {"AuthMethod", "CHAP,None"}},
                                             kSecurity,
                                             kFullFeature,
                                             true});
        // None is taken although CHAP stands first in the offer, because neither target has
        // credentials to check.
        EXPECT_EQ(Value(answer.keys, "AuthMethod"), "None");
        EXPECT_TRUE(answer.transit);
        EXPECT_TRUE(std::dynamic_pointer_cast<CFullFeaturePhase>(phase->TryGetNextPhase()));
    }
}

TEST_F(LoginPhaseSecurity, DiscoveryUsesTheServersCredentials) {
    // A discovery session names no target, so the credentials it is checked against are set on the
    // server.
    m_Server->SetDiscoveryChap(kChap);
    const std::list<SPair> discovery{{"InitiatorName", kHost}, {"SessionType", "Discovery"}};
    auto refused = NewPhase();
    // Starting in the operational stage would pass over CHAP, so the login is refused just as it
    // is for a CHAP target.
    EXPECT_THROW(Send(*refused, {discovery, kOperational, kFullFeature, true}), CLoginExc);

    auto phase = NewPhase();
    std::list<SPair> keys = discovery;
    keys.push_back({"AuthMethod", "CHAP"});
    // Challenge cannot be used here, as it logs in to kChapTarget, so the exchange is spelled out.
    // It asks for the full feature phase from the start and is held back until the response is
    // right.
    EXPECT_FALSE(Send(*phase, {keys, kSecurity, kFullFeature, true}).transit);
    const SAnswer challenge = Send(*phase, {{{"CHAP_A", "5"}}, kSecurity, kFullFeature, true});
    const SAnswer proved =
        Send(*phase, {{{"CHAP_N", "alice"}, {"CHAP_R", RightResponse(challenge)}},
                      kSecurity,
                      kFullFeature,
                      true});
    EXPECT_TRUE(proved.transit);
    // The same requested stage leads to a different phase depending on SessionType: a discovery
    // session gets CDiscoveryPhase where a normal one gets CFullFeaturePhase.
    EXPECT_TRUE(std::dynamic_pointer_cast<CDiscoveryPhase>(phase->TryGetNextPhase()));
}

}  // namespace
}  // namespace iscsilib::target
