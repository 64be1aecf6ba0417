/*
 * Runs a table of login offers against CSessionParameters, one fresh object per case. The limits
 * go into the constructor, the offers are then negotiated in their listed order, and each answer
 * comes back in the string that carried the offer. After the last offer the getters are compared
 * with the expected session state. The object is the only state the offers of a case share, so a
 * key that was not offered, or was rejected, shows its default there.
 */
#include <gtest/gtest.h>
#include <list>
#include <string>
#include <vector>

#include "iscsilib/connection/SessionParameters.h"

namespace iscsilib::target {
namespace {

struct SOffer {
    std::string key;
    std::string value;
    std::string answer;
};

// The digests and the write keys follow the limits the target was given: each offer is
// answered by its key's result function over the offer and what the limits allow.
TEST(SessionParameters, DigestsAndWriteKeysFollowTheLimits) {
    // `required` is copied from `all` before the extra flag is set, so it still allows both
    // digests. `headerOnly` starts from the struct's defaults instead.
    SNegotiationLimits all;
    all.headerDigest = true;
    all.dataDigest = true;
    all.unsolicitedData = true;
    all.maxOutstandingR2T = 8;
    all.firstBurstLength = 262144;
    SNegotiationLimits required = all;
    required.requireHeaderDigest = true;
    SNegotiationLimits headerOnly;
    headerOnly.headerDigest = true;
    headerOnly.immediateData = false;

    // The expected state is that after the whole list of offers, not after a single one.
    struct SCase {
        const char* name;
        SNegotiationLimits limits;
        std::vector<SOffer> offers;
        bool headerDigest;
        bool dataDigest;
        bool initialR2T;
        unsigned long maxOutstandingR2T;
        unsigned long firstBurst;
    };
    // Numeric keys settle on the smaller side: 65535 against a limit of 8 gives 8, and 1048576
    // against 262144 gives 262144. InitialR2T becomes "No" only when the initiator offers it and
    // the limits allow unsolicited data.
    const SCase cases[] = {
        {"everything allowed: the initiator's first acceptable value, the smaller number",
         all,
         {{"HeaderDigest", "CRC32C,None", "CRC32C"},
          {"DataDigest", "CRC32C", "CRC32C"},
          {"InitialR2T", "No", "No"},
          {"MaxOutstandingR2T", "4", "4"},
          {"FirstBurstLength", "262144", "262144"}},
         true,
         true,
         false,
         4,
         262144},
        {"the initiator's preference counts, and the target's bound",
         all,
         {{"HeaderDigest", "None,CRC32C", "None"},
          {"DataDigest", "None", "None"},
          {"InitialR2T", "Yes", "Yes"},
          {"MaxOutstandingR2T", "65535", "8"},
          {"FirstBurstLength", "1048576", "262144"}},
         false,
         false,
         true,
         8,
         262144},
        {"header digests only, no immediate data: a data digest alone is rejected",
         headerOnly,
         {{"HeaderDigest", "CRC32C", "CRC32C"},
          {"DataDigest", "CRC32C", "Reject"},
          {"ImmediateData", "Yes", "No"},
          {"InitialR2T", "No", "Yes"},
          {"MaxOutstandingR2T", "4", "1"},
          {"FirstBurstLength", "262144", "65536"}},
         true,
         false,
         true,
         1,
         65536},
        {"nothing negotiated: the defaults", all, {}, false, false, true, 1, 65536},
        {"a required header digest is chosen after None; None alone is rejected",
         required,
         {{"HeaderDigest", "None,CRC32C", "CRC32C"}, {"DataDigest", "None,CRC32C", "None"}},
         true,
         false,
         true,
         1,
         65536},
        {"a required header digest refuses None",
         required,
         {{"HeaderDigest", "None", "Reject"}},
         false,
         false,
         true,
         1,
         65536},
        {"a digest name is case-sensitive",
         all,
         {{"HeaderDigest", "crc32c", "Reject"}, {"DataDigest", "CRC32C,bogus", "CRC32C"}},
         false,
         true,
         true,
         1,
         65536},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        CSessionParameters parameters(c.limits);
        for (const SOffer& offer : c.offers) {
            SCOPED_TRACE(offer.key);
            // A copy is needed because the call replaces the offer with the answer, while the
            // table is const.
            std::string value = offer.value;
            // True is expected for "Reject" answers as well, so the result does not tell whether
            // the offer was accepted; the string does.
            EXPECT_TRUE(parameters.TryNegotiateParameter(offer.key, value));
            EXPECT_EQ(value, offer.answer);
        }
        EXPECT_EQ(parameters.HasHeaderDigest(), c.headerDigest);
        EXPECT_EQ(parameters.HasDataDigest(), c.dataDigest);
        EXPECT_EQ(parameters.IsInitialR2T(), c.initialR2T);
        EXPECT_EQ(parameters.GetMaxOutstandingR2T(), c.maxOutstandingR2T);
        EXPECT_EQ(parameters.GetFirstBurstLength(), c.firstBurst);
    }
}

}  // namespace
}  // namespace iscsilib::target
