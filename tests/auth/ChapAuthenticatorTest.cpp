/*
 * Drives the target side of a CHAP login one request at a time and checks the answers, the
 * failures and the state left behind. The steps have to come in order: the method, the algorithm,
 * then the initiator's name and response, optionally with a challenge for the target to answer in
 * the same step. A fixed random source makes challenges and digests predictable; one test leaves
 * it out to look at real random challenges, and another shares a registry of outstanding
 * challenges between exchanges.
 */
#include <gtest/gtest.h>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include "iscsilib/LoginExc.h"
#include "iscsilib/auth/ChapAuthenticator.h"
#include "iscsilib/auth/ChapChallenges.h"

namespace iscsilib::target {
namespace {

using chap::bytes_t;
using Texts = std::vector<std::string>;

// Identifier 1 and the challenge 00 01 ... 0f, so that the expected responses can be computed
// independently: MD5(01 "initiator-secret-12" 00..0f) = 19655421d344edd0a35065f836049e80.
bytes_t FixedRandom(std::size_t count) {
    // A request for one byte is the identifier, a longer one the challenge. Without this case the
    // loop below would return 00 for the identifier, and the precomputed digests, which start from
    // 01, would not match.
    if (count == 1) {
        return {0x01};
    }
    bytes_t bytes;
    for (std::size_t i = 0; i < count; ++i) {
        bytes.push_back(static_cast<unsigned char>(i));
    }
    return bytes;
}

// The hex form of FixedRandom(16), the bytes 00 to 0f. It has to change together with that
// function, and kRightResponse with both.
const char* const kChallenge = "0x000102030405060708090a0b0c0d0e0f";
const char* const kRightResponse = "0x19655421d344edd0a35065f836049e80";
// With the last two fields empty the target has no secret of its own, so it cannot answer a
// challenge from the initiator; kMutual fills them in.
const SChapSettings kOneWay{"alice", "initiator-secret-12", "", ""};
const SChapSettings kMutual{"alice", "initiator-secret-12", "iqn.2026-01.test:target",
                            "target-secret-456"};

// Keeps the order of the pairs, so comparisons against a Texts value check the order of the
// answers as well as their content.
Texts ToTexts(const std::list<SPair>& pairs) {
    Texts texts;
    for (const SPair& pair : pairs) {
        texts.push_back(pair.Key + "=" + pair.Value);
    }
    return texts;
}

class ChapAuthenticator : public ::testing::Test {
protected:
    // Runs one request; returns its answers.
    Texts Step(CChapAuthenticator& chap, const std::list<SPair>& request) {
        std::list<SPair> response;
        chap.HandleRequest(request, response);
        return ToTexts(response);
    }
    // Agrees on CHAP and receives the challenge.
    void Challenge(CChapAuthenticator& chap) {
        // The offers hold more than one choice, so a selection is tested too: CHAP is taken
        // although None comes first, and algorithm 5, which is MD5, although 7 comes first. The
        // expected identifier and challenge hold only for an authenticator built with FixedRandom.
        EXPECT_EQ(Step(chap, {{"AuthMethod", "None,CHAP"}}), Texts{"AuthMethod=CHAP"});
        EXPECT_EQ(Step(chap, {{"CHAP_A", "7,5"}}),
                  (Texts{"CHAP_A=5", "CHAP_I=1", std::string("CHAP_C=") + kChallenge}));
    }
    // The status and the trace of the CLoginExc a request raises.
    void ExpectFailure(CChapAuthenticator& chap, const std::list<SPair>& request) {
        std::list<SPair> response;
        try {
            chap.HandleRequest(request, response);
            // This records a failure without leaving the function, so the IsDone check below still
            // runs. Only CLoginExc is caught; an exception of another type escapes and fails the
            // test.
            ADD_FAILURE() << "accepted";
        } catch (const CLoginExc& e) {
            EXPECT_EQ(e.GetStatus(), CLoginExc::AuthenticationFailure);
        }
        // A refused request must not leave the exchange counted as complete, whatever status was
        // raised.
        EXPECT_FALSE(chap.IsDone());
    }
};

TEST_F(ChapAuthenticator, OneWayAcceptsTheRightResponse) {
    CChapAuthenticator chap(kOneWay, FixedRandom);
    Challenge(chap);
    EXPECT_FALSE(chap.IsDone());
    // The last step of a one-way exchange has nothing to send back, so success shows only in
    // IsDone.
    EXPECT_EQ(Step(chap, {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}}), Texts{});
    EXPECT_TRUE(chap.IsDone());
}

TEST_F(ChapAuthenticator, AcceptsABase64Response) {
    // After the prefix 0b come 24 base64 characters, two of them padding, which decode to 24 / 4 *
    // 3 - 2 = 16 bytes, the length of an MD5 digest.
    CChapAuthenticator chap(kOneWay, FixedRandom);
    Challenge(chap);
    // The same 16 bytes as kRightResponse.
    Step(chap, {{"CHAP_N", "alice"}, {"CHAP_R", "0bGWVUIdNE7dCjUGX4NgSegA=="}});
    EXPECT_TRUE(chap.IsDone());
}

// MD5(2a "target-secret-456" f0..ff) = a65a31f9320f05205c83b8a92d915528.
TEST_F(ChapAuthenticator, MutualAnswersTheInitiatorsChallenge) {
    // The initiator sends its own challenge along with its response. Its identifier is decimal
    // text on the wire, and 42 is the byte 2a that starts the digest input above.
    CChapAuthenticator chap(kMutual, FixedRandom);
    Challenge(chap);
    EXPECT_EQ(
        Step(chap, {{"CHAP_N", "alice"},
                    {"CHAP_R", kRightResponse},
                    {"CHAP_I", "42"},
                    {"CHAP_C", "0xf0f1f2f3f4f5f6f7f8f9fafbfcfdfeff"}}),
        (Texts{"CHAP_N=iqn.2026-01.test:target", "CHAP_R=0xa65a31f9320f05205c83b8a92d915528"}));
    EXPECT_TRUE(chap.IsDone());
}

TEST_F(ChapAuthenticator, RefusesEveryWrongStep) {
    struct SCase {
        const char* name;
        SChapSettings settings;
        bool challenged;  // the exchange has reached the challenge before the request
        std::list<SPair> request;
    };
    // Several cases differ from a good request in one detail. The wrong secret changes just the
    // last hex digit, 81 for 80, and the response cut short has 15 bytes. The reflected challenge
    // in base64 is the same 16 bytes as kChallenge, so a comparison of the texts would miss it;
    // the decoded bytes have to be compared.
    const SCase cases[] = {
        {"CHAP not offered", kOneWay, false, {{"AuthMethod", "None,SRP"}}},
        {"MD5 not offered", kOneWay, false, {{"AuthMethod", "CHAP"}, {"CHAP_A", "6,7"}}},
        {"algorithm before method", kOneWay, false, {{"CHAP_A", "5"}}},
        {"response before challenge",
         kOneWay,
         false,
         {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}}},
        {"wrong secret",
         kOneWay,
         true,
         {{"CHAP_N", "alice"}, {"CHAP_R", "0x19655421d344edd0a35065f836049e81"}}},
        {"wrong name", kOneWay, true, {{"CHAP_N", "bob"}, {"CHAP_R", kRightResponse}}},
        {"response cut short",
         kOneWay,
         true,
         {{"CHAP_N", "alice"}, {"CHAP_R", "0x19655421d344edd0a35065f836049e"}}},
        {"response not binary", kOneWay, true, {{"CHAP_N", "alice"}, {"CHAP_R", "19655421"}}},
        {"no name", kOneWay, true, {{"CHAP_R", kRightResponse}}},
        {"method again", kOneWay, true, {{"AuthMethod", "CHAP"}}},
        {"mutual without target secret",
         kOneWay,
         true,
         {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}, {"CHAP_I", "1"}, {"CHAP_C", "0x1234"}}},
        {"mutual identifier without challenge",
         kMutual,
         true,
         {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}, {"CHAP_I", "1"}}},
        {"mutual identifier out of range",
         kMutual,
         true,
         {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}, {"CHAP_I", "256"}, {"CHAP_C", "0x12"}}},
        {"reflected challenge",
         kMutual,
         true,
         {{"CHAP_N", "alice"},
          {"CHAP_R", kRightResponse},
          {"CHAP_I", "1"},
          {"CHAP_C", kChallenge}}},
        {"reflected challenge in base64",
         kMutual,
         true,
         {{"CHAP_N", "alice"},
          {"CHAP_R", kRightResponse},
          {"CHAP_I", "7"},
          {"CHAP_C", "0bAAECAwQFBgcICQoLDA0ODw=="}}},
        {"mutual challenge of 15 bytes",
         kMutual,
         true,
         {{"CHAP_N", "alice"},
          {"CHAP_R", kRightResponse},
          {"CHAP_I", "7"},
          {"CHAP_C", "0x0102030405060708090a0b0c0d0e0f"}}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        // A new authenticator for each case, since a failed exchange cannot be continued and would
        // make the next case fail for the wrong reason.
        CChapAuthenticator chap(c.settings, FixedRandom);
        if (c.challenged) {
            Challenge(chap);
        }
        ExpectFailure(chap, c.request);
    }
}

// One challenge is answered once: after a wrong response the right one is refused too.
TEST_F(ChapAuthenticator, ChallengeIsNotReusedAfterAFailure) {
    CChapAuthenticator chap(kOneWay, FixedRandom);
    Challenge(chap);
    // One zero byte cannot equal a 16-byte digest, so this uses up the challenge. The next request
    // would be accepted on a fresh challenge, as the one-way test shows.
    ExpectFailure(chap, {{"CHAP_N", "alice"}, {"CHAP_R", "0x00"}});
    ExpectFailure(chap, {{"CHAP_N", "alice"}, {"CHAP_R", kRightResponse}});
}

TEST_F(ChapAuthenticator, ChallengesComeFromTheSystemAndDiffer) {
    Texts challenges;
    for (int i = 0; i < 2; ++i) {
        // No random source is passed here, so the challenge comes from the default one.
        CChapAuthenticator chap(kOneWay);
        Step(chap, {{"AuthMethod", "CHAP"}});
        for (const std::string& answer : Step(chap, {{"CHAP_A", "5"}})) {
            if (answer.compare(0, 7, "CHAP_C=") == 0) {
                // Skips the seven characters of the key and the equals sign, leaving the encoded
                // value.
                challenges.push_back(answer.substr(7));
            }
        }
    }
    // Fatal, because the lines below index both elements.
    ASSERT_EQ(challenges.size(), 2u);
    EXPECT_EQ(challenges[0].size(), 2u + 2 * 16);  // 0x, then 16 bytes
    EXPECT_NE(challenges[0], challenges[1]);
}

// The server's outstanding challenges: another exchange's challenge is refused as a mutual
// challenge, and each exchange's own leaves the registry once answered or abandoned.
TEST_F(ChapAuthenticator, RefusesAnotherExchangesOutstandingChallenge) {
    auto outstanding = std::make_shared<CChapChallenges>();
    const bytes_t other{0xa0, 0xa1, 0xa2, 0xa3, 0xa4, 0xa5, 0xa6, 0xa7,
                        0xa8, 0xa9, 0xaa, 0xab, 0xac, 0xad, 0xae, 0xaf};
    // Stands for a challenge that some other exchange has sent and not yet had answered.
    ASSERT_TRUE(outstanding->Add(other));
    {
        CChapAuthenticator chap(kMutual, FixedRandom, outstanding);
        Challenge(chap);
        // The foreign challenge plus the one this exchange has just issued.
        EXPECT_EQ(outstanding->GetCount(), 2u);
        ExpectFailure(chap, {{"CHAP_N", "alice"},
                             {"CHAP_R", kRightResponse},
                             {"CHAP_I", "9"},
                             {"CHAP_C", chap::EncodeHex(other)}});
    }
    // Read after the inner scope has ended, so the failed exchange is gone along with its
    // challenge; the foreign one has to stay.
    EXPECT_EQ(outstanding->GetCount(), 1u);
    CChapAuthenticator chap(kMutual, FixedRandom, outstanding);
    Challenge(chap);
    Step(chap, {{"CHAP_N", "alice"},
                {"CHAP_R", kRightResponse},
                {"CHAP_I", "9"},
                {"CHAP_C", "0x00112233445566778899aabbccddeeff"}});
    EXPECT_TRUE(chap.IsDone());
    // Here the authenticator still exists, so it was the completed answer that took its challenge
    // out of the registry, not the destructor.
    EXPECT_EQ(outstanding->GetCount(), 1u);
}

}  // namespace
}  // namespace iscsilib::target
