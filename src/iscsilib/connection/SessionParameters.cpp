/*
 * Answers the keys of an iSCSI login one at a time. A constant table gives each known key a result
 * function, the target's own value and, for numbers, a range. TryNegotiateParameter looks the key
 * up, parses the offer, lets TargetValue replace the table's value by one from the session's
 * limits, and combines the two sides. The answer overwrites the offer in place, while the results
 * that shape data transfer also go into the atomic members behind the getters. An offer that
 * cannot be parsed or matched leaves those members as they were.
 */
#include "iscsilib/connection/SessionParameters.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <optional>
#include <vector>

namespace iscsilib::target {
namespace {

// How a key's answer follows from the offer and the target's value (RFC 3720, section 5.2.2).
enum class EResult {
    FirstAccepted,  // a list: the first offered value the target accepts
    And,            // Yes only if both say Yes
    Or,             // Yes if either says Yes
    Minimum,        // the smaller number
    Maximum,        // the larger number
    Declared,       // each side declares its own; the target answers with its declaration
    Irrelevant,     // meaningless with the other results (marker intervals without markers)
    Silent,         // a declaration the target takes note of without an answer
};

struct SKeyRule {
    EResult result;
    // The target's value; for a list, the values it accepts in its order of preference.
    // Replaced by the limits for the digests and the write keys.
    std::string target;
    // Both ends are allowed, and only the offer is checked against them. Keys that take no number
    // carry 0 and 0, which are not read.
    unsigned long low;  // range of a number
    unsigned long high;
};

constexpr unsigned long kMaxLength = 16777215;  // 2^24 - 1

const std::map<std::string, SKeyRule>& Rules() {
    // Built once, on the first call. The target value of a boolean or number key must itself
    // parse, because TryNegotiateParameter dereferences the parsed result without a check.
    static const std::map<std::string, SKeyRule> rules = {
        {"AuthMethod", {EResult::FirstAccepted, "None", 0, 0}},
        {"HeaderDigest", {EResult::FirstAccepted, "None", 0, 0}},
        {"DataDigest", {EResult::FirstAccepted, "None", 0, 0}},
        {"MaxConnections", {EResult::Minimum, "1", 1, 65535}},
        {"InitialR2T", {EResult::Or, "Yes", 0, 0}},
        {"ImmediateData", {EResult::And, "Yes", 0, 0}},
        {"MaxRecvDataSegmentLength",
         {EResult::Declared, std::to_string(CSessionParameters::kTargetMaxRecvDataSegmentLength),
          512, kMaxLength}},
        {"MaxBurstLength",
         {EResult::Minimum, std::to_string(CSessionParameters::kTargetMaxBurstLength), 512,
          kMaxLength}},
        {"FirstBurstLength", {EResult::Minimum, "65536", 512, kMaxLength}},
        {"DefaultTime2Wait", {EResult::Maximum, "2", 0, 3600}},
        {"DefaultTime2Retain", {EResult::Minimum, "0", 0, 3600}},
        {"MaxOutstandingR2T", {EResult::Minimum, "1", 1, 65535}},
        {"DataPDUInOrder", {EResult::Or, "Yes", 0, 0}},
        {"DataSequenceInOrder", {EResult::Or, "Yes", 0, 0}},
        {"ErrorRecoveryLevel", {EResult::Minimum, "0", 0, 2}},
        {"IFMarker", {EResult::And, "No", 0, 0}},
        {"OFMarker", {EResult::And, "No", 0, 0}},
        {"IFMarkInt", {EResult::Irrelevant, "", 0, 0}},
        {"OFMarkInt", {EResult::Irrelevant, "", 0, 0}},
        {"InitiatorName", {EResult::Silent, "", 0, 0}},
        {"InitiatorAlias", {EResult::Silent, "", 0, 0}},
        // Declared by the target only; an initiator's value is ignored.
        {"TargetAlias", {EResult::Silent, "", 0, 0}},
        {"TargetAddress", {EResult::Silent, "", 0, 0}},
        {"TargetPortalGroupTag", {EResult::Silent, "", 0, 0}},
    };
    return rules;
}

// A number of RFC 3720 section 5.1: decimal, or hexadecimal after "0x".
std::optional<unsigned long> ParseNumber(const std::string& text) {
    // A bare "0x" is too short to count as hexadecimal; it is then read as decimal and fails on
    // the "x".
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::string digits = hex ? text.substr(2) : text;
    // Sixteen hexadecimal digits fill 64 bits. Longer text is refused even if the extra digits are
    // leading zeros.
    if (digits.empty() || digits.size() > 16) {
        return std::nullopt;
    }
    unsigned long value = 0;
    for (const char c : digits) {
        const auto u = static_cast<unsigned char>(c);
        if (hex ? !std::isxdigit(u) : !std::isdigit(u)) {
            return std::nullopt;
        }
        const unsigned long digit = std::isdigit(u) ? u - '0' : std::tolower(u) - 'a' + 10;
        // Tested before multiplying, since unsigned arithmetic would wrap silently. With a 32-bit
        // unsigned long, "4294967296" stops at its last digit: 429496729 is greater than
        // (4294967295 - 6) / 10 = 429496728.
        if (value > (~0ul - digit) / (hex ? 16 : 10)) {
            return std::nullopt;
        }
        value = value * (hex ? 16 : 10) + digit;
    }
    return value;
}

// The values of a list (RFC 3720, section 5.1), in order.
std::vector<std::string> SplitList(const std::string& list) {
    std::vector<std::string> values;
    std::size_t start = 0;
    // The "<=" keeps empty values: "" gives one empty string, and "A," gives "A" and an empty
    // string. After the last value, start is size + 1 and the loop ends.
    while (start <= list.size()) {
        const std::size_t end = std::min(list.find(',', start), list.size());
        values.push_back(list.substr(start, end - start));
        start = end + 1;
    }
    return values;
}

// The match is exact and case-sensitive, so "yes" has no value and its key is answered "Reject".
std::optional<bool> ParseBoolean(const std::string& text) {
    if (text == "Yes") {
        return true;
    }
    if (text == "No") {
        return false;
    }
    return std::nullopt;
}

const char* YesNo(bool value) {
    return value ? "Yes" : "No";
}

}  // namespace

bool CSessionParameters::TryNegotiateParameter(const std::string& key, std::string& value) {
    const auto it = Rules().find(key);
    if (it == Rules().end()) {
        // RFC 3720, section 5.2: a key the target does not know.
        value = "NotUnderstood";
        return true;
    }
    const SKeyRule& rule = it->second;
    const std::string offer = value;
    // Set in advance, so that each early "return true" below refuses the offer without touching a
    // stored result. A Silent key leaves this text behind too, so the caller must not send value
    // when the result is false.
    value = "Reject";
    switch (rule.result) {
        case EResult::Silent:
            return false;
        case EResult::Irrelevant:
            value = "Irrelevant";
            return true;
        case EResult::FirstAccepted: {
            // RFC 3720, section 5.2.2: the first value of the offer that the target accepts.
            const std::vector<std::string> accepted = SplitList(TargetValue(key, rule.target));
            // The initiator's order decides, not the target's. If the target accepts
            // "None,CRC32C", the offer "CRC32C,None" yields CRC32C and the offer "None,CRC32C"
            // yields None.
            for (const std::string& offered : SplitList(offer)) {
                if (std::find(accepted.begin(), accepted.end(), offered) != accepted.end()) {
                    value = offered;
                    break;
                }
            }
            // A refused digest offer keeps the earlier setting. AuthMethod is answered but not
            // stored.
            if (value != "Reject") {
                if (key == "HeaderDigest") {
                    m_HeaderDigest = value == "CRC32C";
                } else if (key == "DataDigest") {
                    m_DataDigest = value == "CRC32C";
                }
            }
            return true;
        }
        case EResult::And:
        case EResult::Or: {
            const std::optional<bool> offered = ParseBoolean(offer);
            if (!offered) {
                return true;
            }
            // TargetValue gives "Yes" or "No" for every And and Or key, so the dereference has a
            // value. With unsolicitedData false the target's InitialR2T is Yes, and an offer of
            // "No" still results in "Yes".
            const bool target = *ParseBoolean(TargetValue(key, rule.target));
            const bool result =
                rule.result == EResult::And ? *offered && target : *offered || target;
            if (key == "ImmediateData") {
                m_ImmediateData = result;
            } else if (key == "InitialR2T") {
                m_InitialR2T = result;
            }
            value = YesNo(result);
            return true;
        }
        case EResult::Minimum:
        case EResult::Maximum:
        case EResult::Declared: {
            const std::optional<unsigned long> offered = ParseNumber(offer);
            if (!offered || *offered < rule.low || *offered > rule.high) {
                return true;
            }
            const unsigned long target = *ParseNumber(TargetValue(key, rule.target));
            // The two declarations are independent and no minimum is taken: an offer of 65536 is
            // stored as the initiator's limit, while the answer is the target's own 262144.
            if (rule.result == EResult::Declared) {
                m_InitiatorMaxRecvLength = *offered;
                value = rule.target;
                return true;
            }
            // An offer of 1048576 for MaxBurstLength gives 262144, and an offer of 0 for
            // DefaultTime2Wait gives 2.
            const unsigned long result = rule.result == EResult::Minimum
                                             ? std::min(*offered, target)
                                             : std::max(*offered, target);
            // The other number keys, such as MaxConnections, are answered but leave nothing
            // stored.
            if (key == "MaxBurstLength") {
                m_MaxBurstLength = result;
            } else if (key == "FirstBurstLength") {
                m_FirstBurstLength = result;
            } else if (key == "MaxOutstandingR2T") {
                m_MaxOutstandingR2T = result;
            }
            value = std::to_string(result);
            return true;
        }
    }
    return true;
}

// Picks the target's side of a key from the limits and falls back to the table's value in fixed. A
// require flag wins over its accept flag: requireDataDigest alone already gives "CRC32C", which
// makes an offer of only "None" end in "Reject".
std::string CSessionParameters::TargetValue(const std::string& key,
                                            const std::string& fixed) const {
    if (key == "HeaderDigest") {
        return m_Limits.requireHeaderDigest ? "CRC32C"
               : m_Limits.headerDigest      ? "None,CRC32C"
                                            : "None";
    }
    if (key == "DataDigest") {
        return m_Limits.requireDataDigest ? "CRC32C" : m_Limits.dataDigest ? "None,CRC32C" : "None";
    }
    if (key == "InitialR2T") {
        return m_Limits.unsolicitedData ? "No" : "Yes";
    }
    if (key == "ImmediateData") {
        return m_Limits.immediateData ? "Yes" : "No";
    }
    if (key == "MaxOutstandingR2T") {
        // A limit of 0 is raised to 1, the lowest value the key allows. No upper cut is needed,
        // because the result is the minimum with an offer already checked against the range.
        return std::to_string(std::max<unsigned long>(m_Limits.maxOutstandingR2T, 1));
    }
    if (key == "FirstBurstLength") {
        return std::to_string(std::max<unsigned long>(m_Limits.firstBurstLength, 512));
    }
    return fixed;
}

// Capped on reading rather than when stored, so the order in which the two keys are negotiated
// does not matter. With the default 65536 and a MaxBurstLength of 16384 this returns 16384. The
// explicit template argument turns both atomics into plain numbers.
unsigned long CSessionParameters::GetFirstBurstLength() const {
    // RFC 3720, section 12.14: FirstBurstLength must not exceed MaxBurstLength.
    return std::min<unsigned long>(m_FirstBurstLength, m_MaxBurstLength);
}

// Goes through the getters, so the first burst is shown after its cap, and keys not yet negotiated
// show their defaults.
std::vector<std::pair<std::string, std::string>> CSessionParameters::Describe() const {
    return {{"MaxRecvDataSegmentLength", std::to_string(GetInitiatorMaxRecvLength())},
            {"MaxBurstLength", std::to_string(GetMaxBurstLength())},
            {"FirstBurstLength", std::to_string(GetFirstBurstLength())},
            {"ImmediateData", IsImmediateDataAllowed() ? "Yes" : "No"}};
}

}  // namespace iscsilib::target
