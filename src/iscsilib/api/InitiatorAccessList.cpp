/*
 * Decides whether an initiator is let in, by its name and by the address it connects from. Rules
 * are checked and normalized when they are added: names go to lower case, and IPv4-mapped IPv6
 * prefixes become IPv4 ones. The queries bring the initiator's name and address into the same form
 * before comparing, so both sides must keep using the same helpers. A kind of rule with no entries
 * sets no limit; once it has entries, one match is enough.
 */
#include "iscsilib/InitiatorAccessList.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <cstring>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

// The form iSCSI names are compared in (RFC 3722 maps upper-case letters to lower case).
std::string Lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return text;
}

// What a name pattern may hold: the characters of iSCSI names and '*'.
bool IsPatternCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
           c == '*';
}

// '*' stands for any run of characters, every other character for itself; the whole name
// must match. Greedy with backtracking to the last '*', so linear in practice.
bool MatchesPattern(const std::string& pattern, const std::string& name) {
    // With pattern "a*bc" and name "abbc", the '*' first takes nothing and "b" matches, but 'c'
    // then meets the second 'b'. The search returns to just after the '*' with resume raised from
    // 1 to 2, so the '*' now covers the first 'b' and "bc" matches the rest.
    std::size_t p = 0;
    std::size_t n = 0;
    std::size_t star = std::string::npos;
    std::size_t resume = 0;
    while (n < name.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = n;
        } else if (p < pattern.size() && pattern[p] == name[n]) {
            ++p;
            ++n;
        } else if (star != std::string::npos) {
            p = star + 1;
            n = ++resume;
        } else {
            return false;
        }
    }
    // Trailing '*' may stand for nothing, so "iqn.a*" also matches "iqn.a".
    while (p < pattern.size() && pattern[p] == '*') {
        ++p;
    }
    return p == pattern.size();
}

// One address, IPv4 or IPv6 (a zone suffix such as "%eth0" is ignored); an IPv4-mapped IPv6
// address is taken as the IPv4 address it carries.
bool ParseAddress(std::string text, bool& v6, std::array<unsigned char, 16>& bytes) {
    bytes.fill(0);
    if (inet_pton(AF_INET, text.c_str(), bytes.data()) == 1) {
        v6 = false;
        return true;
    }
    // inet_pton takes no zone suffix, so it is cut off first. IPv4 was tried before this, so an
    // IPv4 address with a suffix is refused.
    const auto zone = text.find('%');
    if (zone != std::string::npos) {
        text.erase(zone);
    }
    if (inet_pton(AF_INET6, text.c_str(), bytes.data()) != 1) {
        return false;
    }
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(bytes.data(), kMapped, sizeof(kMapped)) == 0) {
        std::memmove(bytes.data(), bytes.data() + 12, 4);
        std::fill(bytes.begin() + 4, bytes.end(), 0);
        v6 = false;
    } else {
        v6 = true;
    }
    return true;
}

// The address part of "a.b.c.d", "a.b.c.d:port", "[v6]", "[v6]:port" or a bare IPv6 address.
std::string AddressOfEndpoint(const std::string& endpoint) {
    if (!endpoint.empty() && endpoint.front() == '[') {
        const auto close = endpoint.find(']');
        return close == std::string::npos ? std::string() : endpoint.substr(1, close - 1);
    }
    const auto colon = endpoint.find(':');
    if (colon != std::string::npos && endpoint.find(':', colon + 1) == std::string::npos) {
        return endpoint.substr(0, colon);
    }
    return endpoint;
}

bool Matches(const std::array<unsigned char, 16>& address,
             const std::array<unsigned char, 16>& prefix,
             int length) {
    const int whole = length / 8;
    if (std::memcmp(address.data(), prefix.data(), static_cast<std::size_t>(whole)) != 0) {
        return false;
    }
    const int rest = length % 8;
    // Returning here also keeps a length of 128 from reading a byte past the end of the array.
    if (rest == 0) {
        return true;
    }
    const auto mask = static_cast<unsigned char>(0xFF << (8 - rest));
    return (address[whole] & mask) == (prefix[whole] & mask);
}

}  // namespace

void CInitiatorAccessList::AllowName(const std::string& pattern) {
    // The pattern is lowered before the check, so upper-case letters are accepted, and it is
    // stored in the form that AllowsName compares with.
    const std::string lower = Lower(pattern);
    if (lower.empty() || !std::all_of(lower.begin(), lower.end(), IsPatternCharacter)) {
        throw exc::CRuntimeExc("Invalid initiator name pattern [%1].", pattern);
    }
    m_Names.push_back(lower);
}

void CInitiatorAccessList::AllowAddress(const std::string& prefix) {
    SPrefix entry;
    entry.text = prefix;
    const auto slash = prefix.find('/');
    if (!ParseAddress(prefix.substr(0, slash), entry.v6, entry.bytes)) {
        throw exc::CRuntimeExc("Invalid address prefix [%1].", prefix);
    }
    // An IPv4-mapped IPv6 prefix is kept as the IPv4 prefix it covers.
    const bool mapped = !entry.v6 && prefix.substr(0, slash).find(':') != std::string::npos;
    // A mapped prefix is written with an IPv6 length, so up to 128 is accepted although the entry
    // is already IPv4.
    const int bits = entry.v6 || mapped ? 128 : 32;
    entry.length = 32;
    if (slash != std::string::npos) {
        const std::string length = prefix.substr(slash + 1);
        // The limit of three digits also keeps std::stoi from overflowing.
        if (length.empty() || length.size() > 3 ||
            !std::all_of(length.begin(), length.end(),
                         [](unsigned char c) { return std::isdigit(c) != 0; }) ||
            std::stoi(length) > bits) {
            throw exc::CRuntimeExc("Invalid address prefix [%1].", prefix);
        }
        entry.length = std::stoi(length);
        if (mapped) {
            if (entry.length < 96) {
                throw exc::CRuntimeExc("Invalid address prefix [%1].", prefix);
            }
            entry.length -= 96;
        }
    } else if (entry.v6) {
        entry.length = 128;
    }
    // Added only after every check has passed, so a refused prefix leaves the list as it was.
    m_Prefixes.push_back(entry);
}

bool CInitiatorAccessList::Allows(const std::string& initiatorName,
                                  const std::string& address) const {
    return AllowsName(initiatorName) && AllowsAddress(address);
}

bool CInitiatorAccessList::AllowsName(const std::string& initiatorName) const {
    if (m_Names.empty()) {
        return true;
    }
    const std::string name = Lower(initiatorName);
    return std::any_of(m_Names.begin(), m_Names.end(), [&name](const std::string& pattern) {
        return MatchesPattern(pattern, name);
    });
}

bool CInitiatorAccessList::AllowsAddress(const std::string& address) const {
    if (m_Prefixes.empty()) {
        return true;
    }
    bool v6 = false;
    std::array<unsigned char, 16> bytes{};
    // Once there are prefixes, an address that cannot be parsed is refused.
    if (!ParseAddress(AddressOfEndpoint(address), v6, bytes)) {
        return false;
    }
    return std::any_of(m_Prefixes.begin(), m_Prefixes.end(), [&](const SPrefix& prefix) {
        return prefix.v6 == v6 && Matches(bytes, prefix.bytes, prefix.length);
    });
}

std::vector<std::string> CInitiatorAccessList::GetAddressPrefixes() const {
    std::vector<std::string> texts;
    for (const SPrefix& prefix : m_Prefixes) {
        texts.push_back(prefix.text);
    }
    return texts;
}

}  // namespace iscsilib::target
