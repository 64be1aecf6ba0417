/*
 * Checks which initiators a CInitiatorAccessList admits and which entries it refuses to take. The
 * first test builds a fresh list for each table row and asks Allows about one name and address;
 * the second offers malformed entries one at a time and expects an exception and a list that is
 * still empty.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "iscsilib/InitiatorAccessList.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {
namespace {

// An empty vector leaves that kind of entry out of the list, which lets the table test names and
// addresses apart.
CInitiatorAccessList List(const std::vector<std::string>& names,
                          const std::vector<std::string>& prefixes) {
    CInitiatorAccessList list;
    for (const auto& name : names) {
        list.AllowName(name);
    }
    for (const auto& prefix : prefixes) {
        list.AllowAddress(prefix);
    }
    return list;
}

TEST(InitiatorAccessList, AdmitsByNameAndAddress) {
    const std::string host = "iqn.1993-08.org.debian:01:host1";
    struct SCase {
        const char* name;
        std::vector<std::string> names;
        std::vector<std::string> prefixes;
        std::string initiator;
        std::string address;
        bool allowed;
    };
    const SCase cases[] = {
        {"empty list admits all", {}, {}, "", "", true},
        {"exact name", {host}, {}, host, "192.0.2.1", true},
        {"names compare without case", {"IQN.1993-08.org.Debian:01:HOST1"}, {}, host, "", true},
        {"other name", {host}, {}, "iqn.1993-08.org.debian:01:host2", "192.0.2.1", false},
        {"missing name", {host}, {}, "", "192.0.2.1", false},
        {"pattern", {"iqn.1993-08.org.debian:*"}, {}, host, "", true},
        {"pattern is anchored", {"iqn.1993-08.org.debian:*"}, {}, "x" + host, "", false},
        {"second pattern", {"eui.*", host}, {}, host, "", true},
        {"star inside", {"iqn.1993-08.*:01:host*"}, {}, host, "", true},
        {"star matches nothing", {host + "*"}, {}, host, "", true},
        {"only star is a wildcard", {"iqn.1993-08.org.debian:01:host."}, {}, host, "", false},
        {"IPv4 prefix", {}, {"192.0.2.0/24"}, host, "192.0.2.200", true},
        {"IPv4 outside", {}, {"192.0.2.0/24"}, host, "192.0.3.1", false},
        {"IPv4 odd prefix length", {}, {"10.0.0.0/9"}, host, "10.127.255.255", true},
        {"IPv4 odd prefix outside", {}, {"10.0.0.0/9"}, host, "10.128.0.0", false},
        {"IPv4 endpoint with port", {}, {"127.0.0.1"}, host, "127.0.0.1:51234", true},
        {"IPv4 single address", {}, {"127.0.0.1"}, host, "127.0.0.2", false},
        {"all IPv4", {}, {"0.0.0.0/0"}, host, "203.0.113.9", true},
        {"IPv6 prefix", {}, {"2001:db8::/32"}, host, "2001:db8:1::5", true},
        {"IPv6 outside", {}, {"2001:db8::/32"}, host, "2001:db9::5", false},
        {"IPv6 endpoint", {}, {"::1"}, host, "[::1]:51234", true},
        {"IPv6 zone ignored", {}, {"fe80::/10"}, host, "fe80::1%eth0", true},
        {"IPv4-mapped peer matches IPv4", {}, {"192.0.2.0/24"}, host, "[::ffff:192.0.2.9]:1", true},
        {"IPv4-mapped prefix", {}, {"::ffff:192.0.2.0/120"}, host, "192.0.2.9", true},
        {"IPv4 prefix does not cover IPv6", {}, {"0.0.0.0/0"}, host, "::1", false},
        {"unreadable address", {}, {"0.0.0.0/0"}, host, "", false},
        {"name and address both needed", {host}, {"192.0.2.0/24"}, host, "198.51.100.1", false},
        {"name and address both match", {host}, {"192.0.2.0/24"}, host, "192.0.2.1", true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(List(c.names, c.prefixes).Allows(c.initiator, c.address), c.allowed);
    }
}

TEST(InitiatorAccessList, RefusesBadEntries) {
    // The lengths 33 and 129 are one past the limits of 32 and 128 bits. A /95 would reach beyond
    // the IPv4-mapped block, whose fixed part is 96 bits long.
    for (const char* prefix : {"", "192.0.2.0/33", "2001:db8::/129", "192.0.2.0/", "192.0.2.0/x",
                               "192.0.2", "host.example", "::ffff:192.0.2.0/95", "1.2.3.4/-1"}) {
        SCOPED_TRACE(prefix);
        CInitiatorAccessList list;
        try {
            list.AllowAddress(prefix);
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Invalid address prefix [" + std::string(prefix) + "].");
        }
        // An entry kept despite the exception would end the state in which an empty list admits
        // everyone.
        EXPECT_TRUE(list.IsEmpty());
    }
    // '?' and '[...]' are no wildcards, and no iSCSI name holds them or a space.
    for (const char* pattern : {"", "iqn.2001-04.com.example:h?st", "iqn.2001-04.com.example:[ab]",
                                "iqn.2001-04.com.example:good-* "}) {
        SCOPED_TRACE(pattern);
        CInitiatorAccessList list;
        // Only the exception's type is checked here, not its text. The last pattern is bad for its
        // trailing space alone; its star is a valid wildcard.
        EXPECT_THROW(list.AllowName(pattern), exc::CRuntimeExc);
        EXPECT_TRUE(list.IsEmpty());
    }
}

}  // namespace
}  // namespace iscsilib::target
