/*
 * Checks the CHAP helper functions on their own, without a login exchange: the MD5 response, the
 * hex and base64 codings, the comparison of byte strings and the validation of settings. The tests
 * are mostly tables of input and expected result, and SCOPED_TRACE names the failing row.
 */
#include <gtest/gtest.h>
#include <string>

#include "iscsilib/auth/Chap.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target::chap {
namespace {

// Both ends are included, so Range(0x00, 0x0f) has 16 bytes.
bytes_t Range(unsigned char first, unsigned char last) {
    bytes_t bytes;
    // The counter is wider than a byte on purpose. With last at 0xff an unsigned char would wrap
    // from 255 to 0 and the loop would never end.
    for (unsigned int b = first; b <= last; ++b) {
        bytes.push_back(static_cast<unsigned char>(b));
    }
    return bytes;
}

// Expected digests computed independently (python3 hashlib.md5 and openssl dgst -md5 over
// identifier || secret || challenge).
TEST(Chap, Md5ResponseKnownAnswers) {
    struct SCase {
        unsigned char identifier;
        std::string secret;
        bytes_t challenge;
        const char* digest;
    };
    // The third row has a challenge of 20 bytes and the others 16, so the response may not assume
    // one fixed challenge length.
    const SCase cases[] = {
        {0x01, "initiator-secret-12", Range(0x00, 0x0f), "0xc113285c08f98de07850e52b6134b80c"},
        {0x2a, "target-secret-456", Range(0xf0, 0xff), "0x7673d5b9bf5f547707bbb8e172294327"},
        {0xff,
         "0123456789ab",
         {0xca, 0xfe, 0xba, 0xbe, 0xca, 0xfe, 0xba, 0xbe, 0xca, 0xfe,
          0xba, 0xbe, 0xca, 0xfe, 0xba, 0xbe, 0xca, 0xfe, 0xba, 0xbe},
         "0x40f003f90e61da0314f364d857c406c7"},
        {0x00, "secret with spaces!", bytes_t(16, 0), "0xa7b4cae56ffe193c45cab9f3969f3429"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.digest);
        EXPECT_EQ(EncodeHex(Md5Response(c.identifier, c.secret, c.challenge)), c.digest);
    }
}

TEST(Chap, DecodesHexAndBase64Values) {
    struct SCase {
        const char* text;
        bool valid;
        bytes_t bytes;
    };
    // The prefix selects the coding and is accepted in either letter case. A prefix without digits
    // after it is an error, not an empty value.
    const SCase cases[] = {
        {"0x0a0B", true, {0x0a, 0x0b}},
        {"0XFF", true, {0xff}},
        {"0xabc", true, {0x0a, 0xbc}},  // an odd digit count has a leading zero
        {"0bAQID", true, {1, 2, 3}},
        {"0BAQIDBA==", true, {1, 2, 3, 4}},
        {"0bAQIDBAU=", true, {1, 2, 3, 4, 5}},
        {"0x", false, {}},
        {"0b", false, {}},
        {"0x0g", false, {}},
        {"0bAQI", false, {}},   // not whole groups of four
        {"0bA@ID", false, {}},  // not base64
        {"1234", false, {}},
        {"", false, {}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts with a byte already in it, so a decoder that appends to the output instead of
        // replacing it fails the comparison. For invalid text the content is left unchecked.
        bytes_t bytes{0x55};
        EXPECT_EQ(DecodeBinary(c.text, bytes), c.valid);
        if (c.valid) {
            EXPECT_EQ(bytes, c.bytes);
        }
    }
    EXPECT_EQ(EncodeHex({0x00, 0x7f, 0xa0}), "0x007fa0");
}

TEST(Chap, ComparesWholeValues) {
    EXPECT_TRUE(EqualConstantTime({1, 2, 3}, {1, 2, 3}));
    EXPECT_FALSE(EqualConstantTime({1, 2, 3}, {1, 2, 4}));
    // A shorter value that matches as far as it goes is still different, so the lengths have to
    // count.
    EXPECT_FALSE(EqualConstantTime({1, 2, 3}, {1, 2}));
    EXPECT_FALSE(EqualConstantTime({}, {1}));
}

TEST(Chap, RefusesUnusableSettingsWithoutShowingSecrets) {
    struct SCase {
        const char* name;
        SChapSettings settings;
        const char* error;  // nullptr: accepted
    };
    // Secrets of 12 bytes are accepted and those of 11 refused, which pins the limit from both
    // sides. Settings that are empty throughout are valid too.
    const SCase cases[] = {
        {"none", {}, nullptr},
        {"one-way, 12 bytes", {"alice", "123456789012", "", ""}, nullptr},
        {"mutual", {"alice", "123456789012", "target", "abcdefghijkl"}, nullptr},
        {"short secret",
         {"alice", "12345678901", "", ""},
         "CHAP secret of user [alice] is shorter than [12] bytes."},
        {"short target secret",
         {"alice", "123456789012", "target", "abcdefghijk"},
         "CHAP secret of user [target] is shorter than [12] bytes."},
        {"user without secret", {"alice", "", "", ""}, "CHAP user [alice] has no secret."},
        {"target secret without user",
         {"alice", "123456789012", "", "abcdefghijkl"},
         "CHAP secret without a user name."},
        {"secret without user", {"", "123456789012", "", ""}, "CHAP secret without a user name."},
        {"same secret both ways",
         {"alice", "123456789012", "target", "123456789012"},
         "CHAP secret of target user [target] is the same as the initiator's."},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (!c.error) {
            EXPECT_NO_THROW(CheckSettings(c.settings));
            continue;
        }
        try {
            CheckSettings(c.settings);
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            // Compares the whole message, so a secret added anywhere in the text would fail the
            // test; the expected texts name users only.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace iscsilib::target::chap
