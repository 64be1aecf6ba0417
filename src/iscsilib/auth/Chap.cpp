/*
 * Provides the digest, random bytes, comparison and text conversions that a CHAP login is built
 * from, and checks configured credentials before they are used. The functions keep no state
 * between calls; errors in settings or in system services are raised, while malformed text from a
 * peer is reported by returning false. Credentials pass two checks: CheckSettings looks at one set
 * by itself, and CheckDistinctSecrets compares the sets of the whole server with each other.
 */
#include "iscsilib/auth/Chap.h"

#include <cerrno>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target::chap {
namespace {

int HexDigit(char c) {
    if (c >= '0' && c <= '9') {
        return c - '0';
    }
    if (c >= 'a' && c <= 'f') {
        return c - 'a' + 10;
    }
    if (c >= 'A' && c <= 'F') {
        return c - 'A' + 10;
    }
    return -1;
}

bool DecodeHex(std::string digits, bytes_t& bytes) {
    // An odd count gets its implied zero in front, so "0xabc" becomes the bytes 0A BC.
    if (digits.size() % 2 != 0) {
        digits.insert(digits.begin(), '0');
    }
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        const int high = HexDigit(digits[i]);
        const int low = HexDigit(digits[i + 1]);
        if (high < 0 || low < 0) {
            // Bytes decoded before the bad digit stay in the output, so callers must not use it
            // after false.
            return false;
        }
        bytes.push_back(static_cast<unsigned char>(high * 16 + low));
    }
    return true;
}

bool DecodeBase64(const std::string& text, bytes_t& bytes) {
    // Unpadded base64 is refused, because the decoder works on groups of four.
    if (text.size() % 4 != 0) {
        return false;
    }
    bytes.resize(text.size() / 4 * 3);
    // EVP_DecodeBlock decodes whole groups of four and counts padding as zero bytes.
    const int count =
        EVP_DecodeBlock(bytes.data(), reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    if (count < 0) {
        return false;
    }
    // Padding is removed from the count: "AAECAw==" decodes to 6 bytes, of which the last 2 stand
    // for the '=' signs, leaving 00 01 02 03.
    std::size_t padding = 0;
    for (auto it = text.rbegin(); it != text.rend() && *it == '=' && padding < 2; ++it) {
        ++padding;
    }
    bytes.resize(static_cast<std::size_t>(count) - padding);
    return true;
}

void CheckSecret(const std::string& user, const std::string& secret) {
    // The name is checked first because the later messages quote it.
    if (user.empty()) {
        throw exc::CRuntimeExc("CHAP secret without a user name.");
    }
    if (secret.empty()) {
        throw exc::CRuntimeExc("CHAP user [%1] has no secret.", user);
    }
    if (secret.size() < kMinSecretLength) {
        throw exc::CRuntimeExc("CHAP secret of user [%1] is shorter than [%2] bytes.", user,
                               kMinSecretLength);
    }
}

}  // namespace

bytes_t Md5Response(unsigned char identifier, const std::string& secret, const bytes_t& challenge) {
    // The context is freed on every path, including the throw below.
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(),
                                                                    &EVP_MD_CTX_free);
    bytes_t digest(EVP_MAX_MD_SIZE);
    unsigned int length = 0;
    // The order identifier, secret, challenge is fixed by CHAP; any other order gives a digest
    // that the peer will not match. A step can fail where the OpenSSL configuration does not offer
    // MD5, and this raises instead of returning a partial digest.
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1 ||
        EVP_DigestUpdate(context.get(), &identifier, 1) != 1 ||
        EVP_DigestUpdate(context.get(), secret.data(), secret.size()) != 1 ||
        EVP_DigestUpdate(context.get(), challenge.data(), challenge.size()) != 1 ||
        EVP_DigestFinal_ex(context.get(), digest.data(), &length) != 1) {
        throw exc::CRuntimeExc("MD5 is not available.");
    }
    // The buffer had room for the largest digest; it is cut to the 16 bytes of MD5, since
    // EqualConstantTime also compares lengths.
    digest.resize(length);
    return digest;
}

bytes_t RandomBytes(std::size_t count) {
    bytes_t bytes(count);
    std::size_t done = 0;
    while (done < count) {
        // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the
        // loop continues from done until the buffer is full. Any error other than EINTR raises.
        const ssize_t n = getrandom(bytes.data() + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            throw exc::CRuntimeExc("No random bytes: [%1].", errno);
        }
    }
    return bytes;
}

bool EqualConstantTime(const bytes_t& a, const bytes_t& b) {
    // The lengths are not secret: a response has the length of the digest.
    return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool DecodeBinary(const std::string& text, bytes_t& bytes) {
    // Cleared first because DecodeHex appends to what is there.
    bytes.clear();
    // Three characters are the least that can hold a prefix and one digit, so a bare "0x" or "0b"
    // is refused.
    if (text.size() < 3 || text[0] != '0') {
        return false;
    }
    const std::string rest = text.substr(2);
    if (text[1] == 'x' || text[1] == 'X') {
        return DecodeHex(rest, bytes);
    }
    if (text[1] == 'b' || text[1] == 'B') {
        return DecodeBase64(rest, bytes) && !bytes.empty();
    }
    return false;
}

std::string EncodeHex(const bytes_t& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    // The high half of each byte comes first: the bytes 0A FF give "0x0aff", which DecodeBinary
    // turns back into the same bytes.
    for (unsigned char byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

void CheckSettings(const SChapSettings& settings) {
    // With CHAP off, leftover credentials raise instead of being ignored, so a forgotten user name
    // does not silently leave the login without authentication.
    if (!settings.IsEnabled()) {
        if (!settings.initiatorSecret.empty() || settings.IsMutual() ||
            !settings.targetSecret.empty()) {
            throw exc::CRuntimeExc("CHAP secret without a user name.");
        }
        return;
    }
    CheckSecret(settings.initiatorUser, settings.initiatorSecret);
    // A target secret alone is enough to enter this check, so that one set without its user name
    // is reported too.
    if (settings.IsMutual() || !settings.targetSecret.empty()) {
        CheckSecret(settings.targetUser, settings.targetSecret);
        if (settings.targetSecret == settings.initiatorSecret) {
            throw exc::CRuntimeExc(
                "CHAP secret of target user [%1] is the same as the initiator's.",
                settings.targetUser);
        }
    }
}

void CheckDistinctSecrets(const std::vector<SNamedChap>& entries, std::size_t changed) {
    for (std::size_t t = 0; t < entries.size(); ++t) {
        const SChapSettings& holder = entries[t].chap;
        if (holder.targetSecret.empty()) {
            continue;
        }
        const bytes_t targetSecret(holder.targetSecret.begin(), holder.targetSecret.end());
        for (std::size_t i = 0; i < entries.size(); ++i) {
            const SChapSettings& other = entries[i].chap;
            // With three entries and changed at 1, the target secret of entry 0 is compared only
            // with the initiator secret of entry 1, while that of entry 1 is compared with all
            // three. An index of 3 or more compares every pair. Empty secrets are skipped, since
            // two unset ones would otherwise count as equal.
            if (other.initiatorSecret.empty() ||
                (changed < entries.size() && t != changed && i != changed)) {
                continue;
            }
            if (EqualConstantTime(targetSecret, bytes_t(other.initiatorSecret.begin(),
                                                        other.initiatorSecret.end()))) {
                throw exc::CRuntimeExc(
                    "The CHAP target secret of [%1] is the initiator secret of [%2]; every "
                    "target secret must differ from every initiator secret of the server.",
                    entries[t].name, entries[i].name);
            }
        }
    }
}

}  // namespace iscsilib::target::chap

namespace iscsilib::target {

// Gives users of the public header the same check without the internal chap functions.
void CheckChapSettings(const SChapSettings& settings) {
    chap::CheckSettings(settings);
}

}  // namespace iscsilib::target
