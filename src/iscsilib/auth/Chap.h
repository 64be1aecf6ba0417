// The pieces of CHAP with MD5 (RFC 1994; RFC 3720 section 11.1.4): the response digest, the
// challenge bytes from the system's random source, the comparison of responses, and the
// binary values of the CHAP keys ("0x" hex or "0b" base64, RFC 3720 section 5.1). Pure
// functions, callable from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "iscsilib/ChapSettings.h"

namespace iscsilib::target::chap {

using bytes_t = std::vector<unsigned char>;

// The shortest secret accepted; RFC 3720 section 8.2.1 asks for at least 96 bits.
constexpr std::size_t kMinSecretLength = 12;
// The length of the challenges the target sends.
constexpr std::size_t kChallengeLength = 16;
// The shortest challenge accepted from an initiator asking for mutual CHAP: RFC 1994 and RFC
// 3720 section 8.2.1 want challenges long and unpredictable, and a short one can be collected
// in advance with its answer.
constexpr std::size_t kMinChallengeLength = 16;
// The longest challenge accepted from an initiator (RFC 3720 section 11.1.4).
constexpr std::size_t kMaxChallengeLength = 1024;

// MD5(identifier, secret, challenge), 16 bytes.
bytes_t Md5Response(unsigned char identifier, const std::string& secret, const bytes_t& challenge);
// count bytes from getrandom(2); raises when the system cannot supply them.
bytes_t RandomBytes(std::size_t count);
// True when both hold the same bytes; the time taken does not depend on where they differ.
bool EqualConstantTime(const bytes_t& a, const bytes_t& b);
// "0x..." (an odd digit count has a leading zero implied) or "0b..." (base64) into bytes;
// false for anything else, also for an empty value.
bool DecodeBinary(const std::string& text, bytes_t& bytes);
// "0x" and two lower-case hex digits per byte.
std::string EncodeHex(const bytes_t& bytes);

// Raises when the settings cannot be used: a secret without its user name or the reverse,
// mutual credentials without the initiator's, a secret shorter than kMinSecretLength, or the
// same secret for both directions (RFC 3720 section 8.2.1 forbids it; it also makes a
// reflected challenge useful). The messages name the user, never the secret.
void CheckSettings(const SChapSettings& settings);

// The credentials of one target (by name) or of discovery ("discovery"), for the check below.
struct SNamedChap {
    std::string name;
    SChapSettings chap;
};
// Raises when a target secret of one entry equals an initiator secret of any entry (the same
// one included): whoever knows that initiator secret could otherwise make the target answer a
// challenge of the other login for it. The message names both entries, never the secret; the
// comparison is constant in time. Only pairs that involve the entry at index `changed` are
// checked (all pairs when it is past the end).
void CheckDistinctSecrets(const std::vector<SNamedChap>& entries, std::size_t changed);

}  // namespace iscsilib::target::chap
