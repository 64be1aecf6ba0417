// CInitiatorAccessList: which initiators may log in to a target, by InitiatorName pattern and
// by source address prefix. A pattern matches whole names without regard to letter case (iSCSI
// names are compared case-folded, RFC 3722), '*' standing for any run of characters and every
// other character for itself; '*' is the only wildcard. A prefix is CIDR, IPv4 or IPv6
// ("192.0.2.0/24", "2001:db8::/32", or one address). An empty list admits every initiator;
// a list with both kinds admits only an initiator that matches a pattern and a prefix, since
// a name is whatever the initiator claims. Built by the host before it hands the list to a
// target; afterwards only read, from any thread.
#pragma once

#include <array>
#include <string>
#include <vector>

namespace iscsilib::target {

class CInitiatorAccessList {
public:
    // Raises "Invalid initiator name pattern [%1]." for an empty pattern or one with a
    // character that no iSCSI name holds ('?', '[', a space, ...), since it could match nothing.
    void AllowName(const std::string& pattern);
    // Raises "Invalid address prefix [%1]." for text that is not an address with an optional
    // "/length" within the address's size.
    void AllowAddress(const std::string& prefix);

    bool IsEmpty() const { return m_Names.empty() && m_Prefixes.empty(); }
    // address: the initiator's source address ("192.0.2.7", "2001:db8::1"), also as an
    // endpoint with its port ("192.0.2.7:51000", "[2001:db8::1]:51000"); an IPv4 address seen
    // as IPv4-mapped IPv6 matches IPv4 prefixes. An address that cannot be read matches no
    // prefix.
    bool Allows(const std::string& initiatorName, const std::string& address) const;
    bool AllowsName(const std::string& initiatorName) const;
    bool AllowsAddress(const std::string& address) const;

    const std::vector<std::string>& GetNamePatterns() const { return m_Names; }
    std::vector<std::string> GetAddressPrefixes() const;

private:
    struct SPrefix {
        bool v6 = false;
        std::array<unsigned char, 16> bytes{};  // the first 4 for IPv4
        int length = 0;                         // bits
        std::string text;
    };

    std::vector<std::string> m_Names;  // lower case
    std::vector<SPrefix> m_Prefixes;
};

}  // namespace iscsilib::target
