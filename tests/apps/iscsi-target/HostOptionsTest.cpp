/*
 * Checks how a list of command-line arguments becomes an SHostOptions, and with which words a bad
 * one is refused. Several tests run a table: accepted rows go through Parse and have their fields
 * compared, the others through ErrorOf, where the whole message has to match. A message starts
 * with "bad argument", the option and, when the value is at fault, that value, followed by the
 * reason. The option order counts for --target and --lun, because a unit joins the target named
 * before it. Defaults are tested by parsing an empty list.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include "HostOptions.h"
#include "fakes/HostCommandLine.h"

namespace iscsihost {
namespace {

// The list holds the arguments alone, with no program name in front.
SHostOptions Parse(const std::vector<std::string>& args) {
    return ParseArgs(args);
}

// The error line of a refused command line, or "" when it is accepted.
std::string ErrorOf(const std::vector<std::string>& args) {
    // Only CArgumentError is turned into text. Another exception passes through and fails the
    // test, so a refusal has to use that type.
    try {
        Parse(args);
    } catch (const CArgumentError& e) {
        return e.what();
    }
    return "";
}

TEST(HostOptions, LunSizesAreByteCountsOrBinaryMultiples) {
    // A size of 0 can mark the refused rows because the parser itself refuses a unit of size 0.
    struct SRow {
        const char* spec;
        std::uint64_t size;  // 0: refused
        // In bytes, 512 unless the unit names one; a power of two from 512 to 1048576 that divides
        // the size. 6144 is 2 * 3072, so that row fails on the power of two alone, while 1000
        // leaves 488 after one block of 512.
        int blockSize;
        const char* error;  // the reason when refused
    };
    // K, M, G and T multiply by 2^10, 2^20, 2^30 and 2^40; k and t work as well. The upper limit
    // follows from 64 bits: 16777215 is 2^24 - 1, and (2^24 - 1) * 2^40 still fits, whereas
    // 16777216T is 2^64. The suffix is taken off before the number is read, which is why ram:K
    // complains about '' and ram:1.5G about '1.5'. Q is no suffix, so '12Q' is shown whole.
    const SRow rows[] = {
        {"ram:512", 512, 512, ""},
        {"ram:16777216", 16ull << 20, 512, ""},  // a plain count above 2^23
        {"ram:64K", 64ull << 10, 512, ""},
        {"ram:64k", 64ull << 10, 512, ""},
        {"ram:3M", 3ull << 20, 512, ""},
        {"ram:2G", 2ull << 30, 512, ""},
        {"ram:1t", 1ull << 40, 512, ""},
        {"ram:16777215T", 16777215ull << 40, 512, ""},  // the largest that fits in 64 bits
        {"ram:8192:4096", 8192, 4096, ""},
        {"ram:1M:1048576", 1ull << 20, 1 << 20, ""},
        {"ram:16777216T", 0, 0, "the size '16777216T' does not fit in 64 bits"},
        {"ram:18446744073709551616", 0, 0,
         "'18446744073709551616' is not between 0 and 18446744073709551615"},
        {"ram:1000", 0, 0, "the size 1000 is not a positive multiple of the block size 512"},
        {"ram:4096:4096000", 0, 0, "'4096000' is not between 1 and 1048576"},
        {"ram:6144:3072", 0, 0, "the block size must be a power of two of at least 512"},
        {"ram:256:256", 0, 0, "the block size must be a power of two of at least 512"},
        {"ram:0", 0, 0, "the size 0 is not a positive multiple of the block size 512"},
        {"ram:", 0, 0, "'' is not a number"},
        {"ram:K", 0, 0, "'' is not a number"},
        {"ram:-1", 0, 0, "'-1' is not a number"},
        {"ram:1.5G", 0, 0, "'1.5' is not a number"},
        {"ram:12Q", 0, 0, "'12Q' is not a number"},
        {"ram:1M:", 0, 0, "'' is not a number"},
        {"disk:1M", 0, 0, "unknown unit kind 'disk' (ram, file or rbd)"},
        {"1M", 0, 0, "expected ram:SIZE[:BLOCK], file:PATH[:BLOCK] or rbd:POOL/IMAGE[:BLOCK]"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.spec);
        const std::vector<std::string> args{"--target", "t", "--lun", row.spec};
        if (row.size == 0) {
            EXPECT_EQ(ErrorOf(args),
                      std::string("bad argument --lun ") + row.spec + ": " + row.error);
            continue;
        }
        const SHostOptions options = Parse(args);
        ASSERT_EQ(options.targets.size(), 1u);
        ASSERT_EQ(options.targets[0].luns.size(), 1u);
        EXPECT_EQ(options.targets[0].luns[0].size, row.size);
        EXPECT_EQ(options.targets[0].luns[0].blockSize, row.blockSize);
    }
}

TEST(HostOptions, PortRangeIsAPlainRangeLowerNotAboveUpper) {
    struct SRow {
        const char* range;
        int lower;  // 0: refused
        int upper;
        const char* error;
    };
    // Both ends must lie in 1 to 65535 and may be equal. 0 is refused here, though a port of
    // --listen may be 0.
    const SRow rows[] = {
        {"3000-3100", 3000, 3100, ""},
        {"3230-3230", 3230, 3230, ""},
        {"1-65535", 1, 65535, ""},
        {"3240-3230", 0, 0, "the lower port 3240 is above the upper port 3230"},
        {"0-10", 0, 0, "'0' is not between 1 and 65535"},
        {"3000-65536", 0, 0, "'65536' is not between 1 and 65535"},
        {"3000", 0, 0, "expected LOWER-UPPER"},
        {"3000-", 0, 0, "'' is not a number"},
        {"a-b", 0, 0, "'a' is not a number"},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.range);
        if (row.lower == 0) {
            EXPECT_EQ(ErrorOf({"--ports", row.range}),
                      std::string("bad argument --ports ") + row.range + ": " + row.error);
            continue;
        }
        // Accepted rows use the --ports=RANGE spelling and refused ones two arguments, so both
        // spellings are exercised.
        const SHostOptions options = Parse({"--ports=" + std::string(row.range)});
        ASSERT_EQ(options.server.listen.size(), 1u);
        // Without --listen the range applies to a single entry for every IPv4 address.
        EXPECT_EQ(options.server.listen[0].address, "0.0.0.0");
        EXPECT_EQ(options.server.listen[0].lowerPort, row.lower);
        EXPECT_EQ(options.server.listen[0].upperPort, row.upper);
    }
}

// --listen ADDR[:PORT|:LOWER-UPPER], repeatable; an address without ports takes --ports.
TEST(HostOptions, ListenAddressesTakeTheirOwnPortsOrThoseOfPorts) {
    struct SRow {
        std::vector<std::string> args;
        std::vector<iscsilib::target::SListenAddress> listen;  // empty: refused
        const char* error;
    };
    using L = iscsilib::target::SListenAddress;
    // One port stands for a range of itself, and 3260 is used when neither option gives ports.
    // Text with several colons and no brackets is taken whole as an IPv6 address, so 2001:db8::1
    // gets port 3260 and not port 1. Brackets are needed to add a port to an IPv6 address and are
    // refused around an IPv4 one.
    const SRow rows[] = {
        {{"--listen", "192.0.2.1"}, {L{"192.0.2.1", 3260, 3260}}, ""},
        {{"--listen", "127.0.0.1:3300", "--listen", "[::1]:3301-3309"},
         {L{"127.0.0.1", 3300, 3300}, L{"::1", 3301, 3309}},
         ""},
        {{"--ports", "4000-4010", "--listen", "::", "--listen", "[::1]", "--listen", "0.0.0.0:5"},
         {L{"::", 4000, 4010}, L{"::1", 4000, 4010}, L{"0.0.0.0", 5, 5}},
         ""},
        {{"--listen", "127.0.0.1:0"}, {L{"127.0.0.1", 0, 0}}, ""},
        {{"--listen", "localhost:3260"}, {}, "'localhost' is not an IPv4 or IPv6 address"},
        {{"--listen", "2001:db8::1"}, {L{"2001:db8::1", 3260, 3260}}, ""},
        {{"--listen", "2001:db8::g"}, {}, "'2001:db8::g' is not an IPv4 or IPv6 address"},
        {{"--listen", "[::1"}, {}, "expected [IPV6] or [IPV6]:PORT"},
        {{"--listen", "[::1]3260"}, {}, "expected [IPV6] or [IPV6]:PORT"},
        {{"--listen", "[127.0.0.1]:1"}, {}, "'127.0.0.1' is not an IPv4 or IPv6 address"},
        {{"--listen", "127.0.0.1:"}, {}, "'' is not a number"},
        {{"--listen", "127.0.0.1:70000"}, {}, "'70000' is not between 0 and 65535"},
        {{"--listen", "127.0.0.1:9-3"}, {}, "the lower port 9 is above the upper port 3"},
    };
    for (const SRow& row : rows) {
        // In the refused rows the last argument is the value at fault, which is also what the
        // message repeats.
        SCOPED_TRACE(row.args.back());
        if (row.listen.empty()) {
            EXPECT_EQ(ErrorOf(row.args),
                      "bad argument --listen " + row.args.back() + ": " + row.error);
            continue;
        }
        const auto listen = Parse(row.args).server.listen;
        ASSERT_EQ(listen.size(), row.listen.size());
        // The group tag is left out of this comparison;
        // PortalGroupsAndAccessStatesReachTheServerSettings covers it.
        for (std::size_t i = 0; i < listen.size(); ++i) {
            EXPECT_EQ(listen[i].address, row.listen[i].address);
            EXPECT_EQ(listen[i].lowerPort, row.listen[i].lowerPort);
            EXPECT_EQ(listen[i].upperPort, row.listen[i].upperPort);
        }
    }
}

TEST(HostOptions, ConnectionLimitAndLoginTimeout) {
    const SHostOptions defaults = Parse({});
    // 0 is the value when no limit was given. The option itself starts at 1, so a user cannot ask
    // for 0.
    EXPECT_EQ(defaults.server.maxConnections, 0u);
    EXPECT_EQ(defaults.server.loginTimeoutMs, 15000u);
    // The timeout, unlike the connection limit, may be 0. It is given in seconds and stored in
    // milliseconds, so 30 becomes 30000, and a unit as in 1h is not read.
    const SHostOptions set = Parse({"--max-connections", "16", "--login-timeout", "0"});
    EXPECT_EQ(set.server.maxConnections, 16u);
    EXPECT_EQ(set.server.loginTimeoutMs, 0u);
    EXPECT_EQ(Parse({"--login-timeout", "30"}).server.loginTimeoutMs, 30000u);
    EXPECT_EQ(ErrorOf({"--max-connections", "0"}),
              "bad argument --max-connections 0: '0' is not between 1 and 1000000");
    EXPECT_EQ(ErrorOf({"--login-timeout", "1h"}),
              "bad argument --login-timeout 1h: '1h' is not a number");
}

// Errors that come from the command line's shape rather than from one value.
TEST(HostOptions, RefusedCommandLinesNameTheArgument) {
    struct SRow {
        std::vector<std::string> args;
        const char* error;
    };
    // An error of the option itself names the option alone; an error of its value shows both.
    // Hence --target= says the value is empty without repeating it, while an empty separate
    // argument leaves a blank before the colon. In "file::" the first colon is the value's own.
    // Target names are compared without regard to case, so Db and dB collide and the message
    // quotes the earlier spelling. NINECHARS has 9 bytes, one above the vendor limit of 8.
    const SRow rows[] = {
        {{"--bogus"}, "bad argument --bogus: unknown option"},
        {{"--port", "3000-3001"}, "bad argument --port: unknown option"},  // no abbreviations
        {{"-x"}, "bad argument -x: unknown option"},
        {{"--stats"}, "bad argument --stats: a value is missing"},
        {{"--help=yes"}, "bad argument --help: takes no value"},
        {{"--target="}, "bad argument --target: the value is empty"},
        {{"disk0"}, "bad argument disk0: not an option"},
        {{"--stats", "0"}, "bad argument --stats 0: '0' is not between 1 and 86400"},
        {{"--queue-depth", "0"}, "bad argument --queue-depth 0: '0' is not between 1 and 1024"},
        {{"--queue-depth", "1025"},
         "bad argument --queue-depth 1025: '1025' is not between 1 and 1024"},
        {{"--workers", "0"}, "bad argument --workers 0: '0' is not between 1 and 1024"},
        {{"--log-level", "loud"},
         "bad argument --log-level loud: expected error, warning, info or trace"},
        {{"--digests", "crc32c"},
         "bad argument --digests crc32c: expected none, header, both, require-header or "
         "require-both"},
        {{"--access-state", "2"}, "bad argument --access-state 2: expected TAG:STATE"},
        {{"--access-state", "0:standby"},
         "bad argument --access-state 0:standby: '0' is not between 1 and 65535"},
        {{"--access-state", "2:offline"},
         "bad argument --access-state 2:offline: expected active, non-optimized, standby, "
         "unavailable or transitioning"},
        {{"--listen", "127.0.0.1:3260,0"},
         "bad argument --listen 127.0.0.1:3260,0: '0' is not between 1 and 65535"},
        {{"--lun", "ram:1M"}, "bad argument --lun ram:1M: --lun must follow a --target"},
        {{"--target", "x", "--target", "x"}, "bad argument --target x: the target is named twice"},
        {{"--target", ""}, "bad argument --target : the target name is empty"},
        {{"--target", "x", "--lun", "file:"}, "bad argument --lun file:: the file path is empty"},
        {{"--target", "iqn.2026-12.org.example:Db", "--target", "iqn.2026-12.org.example:dB"},
         "bad argument --target iqn.2026-12.org.example:dB: the target is named twice (as "
         "iqn.2026-12.org.example:Db; names ignore case)"},
        {{"--target", "x", "--lun", "ram:1M,vendor=NINECHARS"},
         "bad argument --lun ram:1M,vendor=NINECHARS: Invalid logical unit identity: vendor "
         "[NINECHARS] is longer than [8] bytes."},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.args.front());
        EXPECT_EQ(ErrorOf(row.args), row.error);
    }
}

TEST(HostOptions, QueueDepthAndWorkersReachTheServerSettings) {
    // Depth 64 and 0 workers hold when nothing is given. 0 cannot be asked for with --workers,
    // whose range is 1 to 1024.
    EXPECT_EQ(Parse({}).server.commandWindow, 64u);
    EXPECT_EQ(Parse({}).server.workers, 0u);  // the library's default
    const SHostOptions options = Parse({"--queue-depth", "1", "--workers=3"});
    EXPECT_EQ(options.server.commandWindow, 1u);
    EXPECT_EQ(options.server.workers, 3u);
    // Both ends of the range 1 to 1024 are accepted; the refusals of 0 and 1025 are in the table
    // above.
    EXPECT_EQ(Parse({"--queue-depth", "1024"}).server.commandWindow, 1024u);
}

TEST(HostOptions, PortalGroupsAndAccessStatesReachTheServerSettings) {
    using iscsilib::target::EAccessState;
    // The number after the comma is the group tag, and it may follow an address with or without
    // ports. Two addresses can share a tag, as the first and third do with 7. An address without
    // one keeps 0, and --access-state 2 then refers to it by its place in the list.
    const SHostOptions options =
        Parse({"--listen", "127.0.0.1:3300,7", "--listen", "[::1]:3301", "--listen", "127.0.0.2,7",
               "--access-state", "7:standby", "--access-state", "2:non-optimized"});
    ASSERT_EQ(options.server.listen.size(), 3u);
    EXPECT_EQ(options.server.listen[0].portalGroupTag, 7u);
    EXPECT_EQ(options.server.listen[0].lowerPort, 3300);
    EXPECT_EQ(options.server.listen[1].portalGroupTag, 0u);  // its place: group 2
    EXPECT_EQ(options.server.listen[1].address, "::1");
    EXPECT_EQ(options.server.listen[2].portalGroupTag, 7u);
    EXPECT_EQ(options.server.listen[2].address, "127.0.0.2");
    ASSERT_EQ(options.server.accessStates.size(), 2u);
    // The states stay in command-line order, 7 before 2; they are not sorted by tag.
    EXPECT_EQ(options.server.accessStates[0].portalGroupTag, 7u);
    EXPECT_EQ(options.server.accessStates[0].state, EAccessState::Standby);
    EXPECT_EQ(options.server.accessStates[1].state, EAccessState::ActiveNonOptimized);
}

TEST(HostOptions, DigestsReachTheServerSettings) {
    using iscsilib::target::EDigests;
    EXPECT_EQ(Parse({}).server.digests, EDigests::Both);
    EXPECT_EQ(Parse({"--digests", "none"}).server.digests, EDigests::None);
    EXPECT_EQ(Parse({"--digests=header"}).server.digests, EDigests::Header);
    EXPECT_EQ(Parse({"--digests=require-header"}).server.digests, EDigests::RequireHeader);
}

TEST(HostOptions, WriteKeysReachTheServerSettings) {
    const SHostOptions defaults = Parse({});
    EXPECT_TRUE(defaults.server.immediateData);
    EXPECT_TRUE(defaults.server.unsolicitedData);
    EXPECT_EQ(defaults.server.maxOutstandingR2T, 4u);
    // --initial-r2t is stored the other way round: yes turns unsolicitedData off, because
    // InitialR2T=Yes makes the initiator wait for an R2T before it sends Data-Out.
    const SHostOptions options =
        Parse({"--immediate-data", "no", "--initial-r2t", "yes", "--max-outstanding-r2t", "1"});
    EXPECT_FALSE(options.server.immediateData);
    EXPECT_FALSE(options.server.unsolicitedData);
    EXPECT_EQ(options.server.maxOutstandingR2T, 1u);
    // yes and no are matched with their case.
    EXPECT_EQ(ErrorOf({"--initial-r2t", "Yes"}),
              "bad argument --initial-r2t Yes: expected yes or no");
}

TEST(HostOptions, LunsBelongToTheTargetBeforeThemInOrder) {
    // The --stats between a unit and the next --target does not disturb the grouping, and -h at
    // the end sets help without dropping what was read before it.
    const SHostOptions options =
        Parse({"--target", "a", "--lun", "ram:1M", "--stats", "5", "--target", "b", "--lun",
               "file:/srv/x:y.img", "--lun=file:/srv/z.img:4096", "-h"});
    ASSERT_EQ(options.targets.size(), 2u);
    EXPECT_EQ(options.targets[0].name, "a");
    ASSERT_EQ(options.targets[0].luns.size(), 1u);
    EXPECT_EQ(options.targets[1].name, "b");
    ASSERT_EQ(options.targets[1].luns.size(), 2u);
    // Only a numeric tail after the last colon is a block size.
    EXPECT_EQ(options.targets[1].luns[0].path, "/srv/x:y.img");
    EXPECT_EQ(options.targets[1].luns[0].blockSize, 512);
    EXPECT_EQ(options.targets[1].luns[1].path, "/srv/z.img");
    EXPECT_EQ(options.targets[1].luns[1].blockSize, 4096);
    EXPECT_EQ(options.statsSeconds, 5);
    EXPECT_TRUE(options.help);
}

TEST(HostOptions, CommaRoAtTheEndMakesAUnitReadOnly) {
    // The flag counts only at the very end: in /srv/a,ro.img it is part of the path. An unknown
    // word such as rw is not split off either, so it stays with the size and '1M,rw' is refused as
    // a number.
    const SHostOptions options =
        Parse({"--target", "a", "--lun", "ram:64M,ro", "--lun", "file:disk.img:4096,ro", "--lun",
               "ram:1M", "--lun", "file:/srv/a,ro.img"});
    // at() throws on an empty list, so a missing target fails the test instead of being read.
    const auto& luns = options.targets.at(0).luns;
    ASSERT_EQ(luns.size(), 4u);
    EXPECT_TRUE(luns[0].readOnly);
    EXPECT_EQ(luns[0].size, 64ull << 20);
    EXPECT_TRUE(luns[1].readOnly);
    EXPECT_EQ(luns[1].path, "disk.img");
    EXPECT_EQ(luns[1].blockSize, 4096);
    EXPECT_FALSE(luns[2].readOnly);
    EXPECT_FALSE(luns[3].readOnly);
    EXPECT_EQ(luns[3].path, "/srv/a,ro.img");
    EXPECT_EQ(ErrorOf({"--target", "a", "--lun", "ram:1M,rw"}),
              "bad argument --lun ram:1M,rw: '1M,rw' is not a number");
}

TEST(HostOptions, IdentityFlagsFollowTheSpecInAnyOrder) {
    // Only known flags are split off, so the comma in /srv/b,c.img stays in the path, and the
    // block size is read from what remains before the flags: /srv/b,c.img:4096.
    const SHostOptions options =
        Parse({"--target", "a", "--lun", "ram:1M,ro,vendor=ACME,serial=SN-1", "--lun",
               "file:/srv/b,c.img:4096,designator=VOL-B,product=DB,revision=2"});
    const auto& luns = options.targets.at(0).luns;
    ASSERT_EQ(luns.size(), 2u);
    EXPECT_TRUE(luns[0].readOnly);
    EXPECT_EQ(luns[0].size, 1ull << 20);
    EXPECT_EQ(luns[0].identity.Vendor, "ACME");
    EXPECT_EQ(luns[0].identity.Serial, "SN-1");
    EXPECT_EQ(luns[1].path, "/srv/b,c.img");
    EXPECT_EQ(luns[1].blockSize, 4096);
    EXPECT_EQ(luns[1].identity.Designator, "VOL-B");
    EXPECT_EQ(luns[1].identity.Product, "DB");
    EXPECT_EQ(luns[1].identity.Revision, "2");
    // A field that no flag names stays empty.
    EXPECT_EQ(luns[1].identity.Vendor, "");
}

TEST(HostOptions, ControlSocketAndMetricsAddress) {
    const SHostOptions none = Parse({});
    EXPECT_EQ(none.controlPath, "");
    EXPECT_EQ(none.metricsAddress, "");  // off by default
    // A lone number is a port on the loopback address. Port 0 is accepted, so whether metrics were
    // asked for shows in the address and not in the port.
    const struct {
        const char* value;
        const char* address;
        int port;
    } metrics[] = {{"9470", "127.0.0.1", 9470},
                   {"0.0.0.0:9470", "0.0.0.0", 9470},
                   {"[::1]:9471", "::1", 9471},
                   {"0", "127.0.0.1", 0}};
    for (const auto& row : metrics) {
        SCOPED_TRACE(row.value);
        const SHostOptions options = Parse({"--metrics", row.value, "--control", "/run/x/control"});
        EXPECT_EQ(options.metricsAddress, row.address);
        EXPECT_EQ(options.metricsPort, row.port);
        EXPECT_EQ(options.controlPath, "/run/x/control");
    }
    // Here an unbracketed IPv6 address is refused, whereas --listen takes such text whole as an
    // address without ports.
    EXPECT_EQ(ErrorOf({"--metrics", "::1:9470"}),
              "bad argument --metrics ::1:9470: an IPv6 address goes in brackets: [::1]:9100");
    EXPECT_EQ(ErrorOf({"--metrics", "host:9470"}),
              "bad argument --metrics host:9470: 'host' is not an IPv4 or IPv6 address");
    EXPECT_EQ(ErrorOf({"--control", ""}),
              "bad argument --control : expected a path of 1 to 99 bytes");
}

TEST(HostOptions, WithoutTargetsServesOneDefaultRamUnit) {
    // This target is added only when none is named: the tests that name targets find exactly those
    // in the list.
    const SHostOptions options = Parse({});
    ASSERT_EQ(options.targets.size(), 1u);
    EXPECT_EQ(options.targets[0].name, "iqn.2026-12.org.example:disk0");
    ASSERT_EQ(options.targets[0].luns.size(), 1u);
    EXPECT_EQ(options.targets[0].luns[0].size, 64ull << 20);
    // Every IPv4 address, port 3260 alone.
    ASSERT_EQ(options.server.listen.size(), 1u);
    EXPECT_EQ(options.server.listen[0].address, "0.0.0.0");
    EXPECT_EQ(options.server.listen[0].lowerPort, 3260);
    EXPECT_EQ(options.server.listen[0].upperPort, 3260);
}

// RBD units name a pool and an image; the cluster's settings and io_uring are plain options,
// so the configuration file takes them too.
TEST(HostOptions, RbdUnitsAndTheirClusterSettings) {
    // A build without librbd refuses even a well-formed unit, and the rest of the test is skipped
    // there since its units could not be parsed.
    if (!HasRbd()) {
        EXPECT_EQ(ErrorOf({"--target", "t", "--lun", "rbd:rbd/img"}),
                  "bad argument --lun rbd:rbd/img: this iscsi-target was built without librbd "
                  "(install librbd-dev)");
        return;
    }
    const SHostOptions options =
        Parse({"--rbd-conf", "/c/ceph.conf", "--rbd-client", "iscsi", "--rbd-keyring", "/c/k",
               "--rbd-timeout", "12", "--io-uring", "off", "--target", "t", "--lun", "rbd:rbd/vm-1",
               "--lun", "rbd:pool/a/b:4096"});
    EXPECT_EQ(options.rbd.confFile, "/c/ceph.conf");
    EXPECT_EQ(options.rbd.clientId, "iscsi");
    EXPECT_EQ(options.rbd.keyring, "/c/k");
    EXPECT_EQ(options.rbd.timeout.count(), 12);
    EXPECT_FALSE(options.ioUring);
    ASSERT_EQ(options.targets[0].luns.size(), 2u);
    const auto& first = options.targets[0].luns[0];
    EXPECT_EQ(first.kind, SLunSpec::EKind::Rbd);
    // Joined with bars so that one comparison covers pool, image and block size.
    EXPECT_EQ(first.pool + "|" + first.image + "|" + std::to_string(first.blockSize),
              "rbd|vm-1|512");
    // The pool ends at the first slash, so pool/a/b is the image a/b in pool; the block size is
    // again the numeric tail after the last colon.
    const auto& second = options.targets[0].luns[1];
    EXPECT_EQ(second.pool + "|" + second.image + "|" + std::to_string(second.blockSize),
              "pool|a/b|4096");
    EXPECT_TRUE(Parse({}).ioUring);
    // Both the pool and the slash are required: img has no slash and /img an empty pool.
    const struct {
        std::vector<std::string> Args;
        const char* Error;
    } refused[] = {
        {{"--target", "t", "--lun", "rbd:img"},
         "bad argument --lun rbd:img: expected rbd:POOL/IMAGE[:BLOCK]"},
        {{"--target", "t", "--lun", "rbd:/img"},
         "bad argument --lun rbd:/img: expected rbd:POOL/IMAGE[:BLOCK]"},
        {{"--rbd-timeout", "0"}, "bad argument --rbd-timeout 0: '0' is not between 1 and 300"},
        {{"--io-uring", "yes"}, "bad argument --io-uring yes: expected on or off"},
    };
    for (const auto& row : refused) {
        SCOPED_TRACE(row.Error);
        EXPECT_EQ(ErrorOf(row.Args), row.Error);
    }
}

}  // namespace
}  // namespace iscsihost
