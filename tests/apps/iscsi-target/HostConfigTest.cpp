/*
 * Checks how a JSON configuration file and a CHAP file become an SHostOptions, through the same
 * ParseArgs that reads the command line. The tests write their files into a scratch folder with
 * Write and then either inspect the result of Parse or compare the message that ErrorOf returns.
 * Messages are compared whole, with file, line and key path in them, so changing the wording of a
 * parser error means changing the tables here. Files holding secrets also have to be private,
 * which is why Write defaults to mode 0600.
 */
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <gtest/gtest.h>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "HostConfig.h"
#include "HostOptions.h"
#include "fakes/HostCommandLine.h"

namespace iscsihost {
namespace {

// A scratch folder for the files of one test, removed at the end.
class HostConfig : public ::testing::Test {
protected:
    HostConfig() {
        // mkdtemp replaces the six X's in place, so the pattern has to be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/iscsi-config.XXXXXX";
        m_Dir = ::mkdtemp(pattern);
    }
    ~HostConfig() override { std::system(("rm -rf '" + m_Dir + "'").c_str()); }

    std::string Write(const std::string& name, const std::string& text, mode_t mode = 0600) {
        const std::string path = m_Dir + "/" + name;
        // The stream is a temporary, so the text is flushed and the file closed when this
        // statement ends, before its mode changes. A second Write to the same name replaces the
        // content, which the table tests rely on.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    static SHostOptions Parse(const std::vector<std::string>& args) { return ParseArgs(args); }
    // The error of a command line, without the folder's name; "" when it is accepted.
    std::string ErrorOf(const std::vector<std::string>& args) {
        // Only CArgumentError becomes text; another exception leaves the helper and fails the
        // test.
        try {
            Parse(args);
        } catch (const CArgumentError& e) {
            std::string text = e.what();
            // The path can occur more than once, as in the permission error that repeats it after
            // chmod 600, so the search runs until nothing is found.
            for (std::size_t at; (at = text.find(m_Dir + "/")) != std::string::npos;) {
                text.erase(at, m_Dir.size() + 1);
            }
            return text;
        }
        return "";
    }

    std::string m_Dir;
};

// Every field of the file, and how the command line combines with it: a value option replaces
// the file's, --target adds a target, --chap-file gives credentials to any target.
TEST_F(HostConfig, ReadsEveryFieldAndCombinesWithTheCommandLine) {
    const std::string config = Write("target.json", R"({
    // comments are allowed
    "ports": "3100-3101",
    "listen": ["127.0.0.1", "[::1]:3300"],
    "max-connections": 8,
    "login-timeout": 30,
    "log-level": "warning",
    "stats": 5,
    "discovery": {"chap": {"user": "finder", "secret": "discovery-secret"}},
    "targets": [
        {
            "name": "iqn.2026-01.test:a",
            "luns": ["ram:8M", "ram:1M:4096"],
            "chap": {"user": "alice", "secret": "initiator-secret-12",
                     "target-user": "iqn.2026-01.test:a", "target-secret": "target-secret-456"},
            "allow": {"initiators": ["iqn.1993-08.org.debian:*"],
                      "addresses": ["192.0.2.0/24", "2001:db8::/32"]}
        },
        /* a target with nothing but a name and a unit */
        {"name": "iqn.2026-01.test:b", "luns": ["ram:4M"]}
    ]
})");
    const std::string chap = Write("chap.json", R"({
    "targets": {"iqn.2026-01.test:c": {"user": "carol", "secret": "carol-secret-12"}}
})");
    // --ports 3200-3201 has to win over the file's 3100-3101, while the target given here is
    // appended to the two of the file, making three. Its credentials come from the CHAP file
    // alone.
    const SHostOptions options =
        Parse({"--config", config, "--ports", "3200-3201", "--target", "iqn.2026-01.test:c",
               "--lun", "ram:2M", "--chap-file", chap});
    EXPECT_EQ(options.server.lowerPort, 3200);
    EXPECT_EQ(options.server.upperPort, 3201);
    // The file's addresses; the one without ports takes the command line's --ports.
    ASSERT_EQ(options.server.listen.size(), 2u);
    EXPECT_EQ(options.server.listen[0].address, "127.0.0.1");
    EXPECT_EQ(options.server.listen[0].lowerPort, 3200);
    EXPECT_EQ(options.server.listen[1].address, "::1");
    EXPECT_EQ(options.server.listen[1].upperPort, 3300);
    EXPECT_EQ(options.server.maxConnections, 8u);
    // The file gives seconds and the server setting is in milliseconds: 30 * 1000.
    EXPECT_EQ(options.server.loginTimeoutMs, 30000u);
    EXPECT_EQ(options.logLevel, iscsilib::logging::ELevel::Warning);
    EXPECT_EQ(options.statsSeconds, 5);
    EXPECT_EQ(options.server.discoveryChap.initiatorUser, "finder");
    EXPECT_EQ(options.server.discoveryChap.initiatorSecret, "discovery-secret");
    ASSERT_EQ(options.targets.size(), 3u);

    const STargetSpec& a = options.targets[0];
    EXPECT_EQ(a.name, "iqn.2026-01.test:a");
    ASSERT_EQ(a.luns.size(), 2u);
    EXPECT_EQ(a.luns[0].size, 8u << 20);
    EXPECT_EQ(a.luns[1].blockSize, 4096);
    EXPECT_EQ(a.chap.initiatorUser, "alice");
    EXPECT_EQ(a.chap.initiatorSecret, "initiator-secret-12");
    EXPECT_EQ(a.chap.targetUser, "iqn.2026-01.test:a");
    EXPECT_EQ(a.chap.targetSecret, "target-secret-456");
    EXPECT_EQ(a.access.GetNamePatterns(), std::vector<std::string>{"iqn.1993-08.org.debian:*"});
    EXPECT_EQ(a.access.GetAddressPrefixes(),
              (std::vector<std::string>{"192.0.2.0/24", "2001:db8::/32"}));
    // The peer comes as a bracketed address with a port, and the port plays no part in the prefix
    // match: 2001:db8::7 lies in 2001:db8::/32.
    EXPECT_TRUE(a.access.Allows("iqn.1993-08.org.debian:01:x", "[2001:db8::7]:40000"));

    // Without a chap section a target has CHAP off, and without an allow section its access list
    // is empty. The parser accepts this, but an allow section that is present and empty is an
    // error, as the table below shows.
    EXPECT_FALSE(options.targets[1].chap.IsEnabled());
    EXPECT_TRUE(options.targets[1].access.IsEmpty());
    EXPECT_EQ(options.targets[2].name, "iqn.2026-01.test:c");
    EXPECT_EQ(options.targets[2].luns.size(), 1u);
    EXPECT_EQ(options.targets[2].chap.initiatorUser, "carol");
}

// Each kind of mistake names the file, the line and the key, and never shows a secret.
TEST_F(HostConfig, ErrorsNameFileLineAndKey) {
    // text is the whole file and error the whole message, built as file:line: key path: reason.
    // Where text has a line break, the reported line shows that the position of the offending
    // element is found and not just the start of the file.
    struct SCase {
        const char* name;
        const char* text;
        const char* error;
    };
    const SCase cases[] = {
        {"not JSON", "{\n  \"ports\": \"1-2\",\n  oops\n}",
         "config.json:3: not valid JSON: syntax error while parsing object key - invalid literal; "
         "expected string literal"},
        // What the parser last read is left out: it may be a secret.
        {"broken secret", "{\"discovery\": {\"chap\": {\"secret\": \"123456789012\n}}}",
         "config.json:2: not valid JSON: syntax error while parsing value - invalid string: "
         "control character U+000A (LF) must be escaped to \\u000A or \\n"},
        {"not an object", "[1]", "config.json:1: top level: expected an object"},
        {"unknown key", "{\n  \"port\": \"1-2\"\n}", "config.json:2: port: unknown key"},
        {"command-line only", "{\"config\": \"other.json\"}", "config.json:1: config: unknown key"},
        {"bad option value", "{\n\"ports\": \"9-3\"}",
         "config.json:2: ports: the lower port 9 is above the upper port 3"},
        {"option of the wrong type", "{\"stats\": true}",
         "config.json:1: stats: expected a string or a whole number"},
        {"targets not an array", "{\"targets\": {}}", "config.json:1: targets: expected an array"},
        {"target without name", "{\"targets\": [\n {\"luns\": []}]}",
         "config.json:2: targets[0]: no \"name\""},
        {"unknown target key", "{\"targets\": [{\"name\": \"t\",\n \"lunz\": []}]}",
         "config.json:2: targets[0].lunz: unknown key"},
        {"name twice", "{\"targets\": [{\"name\": \"t\"},\n{\"name\": \"t\"}]}",
         "config.json:2: targets[1].name: the target is named twice"},
        {"bad unit", "{\"targets\": [{\"name\": \"t\", \"luns\": [\"ram:1M\",\n \"disk:1M\"]}]}",
         "config.json:2: targets[0].luns[1]: unknown unit kind 'disk' (ram, file or rbd)"},
        {"unit not a string", "{\"targets\": [{\"name\": \"t\", \"luns\": [7]}]}",
         "config.json:1: targets[0].luns[0]: expected a string"},
        {"short secret",
         "{\"targets\": [{\"name\": \"t\",\n\"chap\": {\"user\": \"u\", \"secret\": \"short\"}}]}",
         "config.json:2: targets[0].chap: CHAP secret of user [u] is shorter than [12] bytes."},
        {"same secret both ways",
         "{\"targets\": [{\"name\": \"t\", \"chap\": {\"user\": \"u\", \"secret\": "
         "\"123456789012\", \"target-user\": \"t\", \"target-secret\": \"123456789012\"}}]}",
         "config.json:1: targets[0].chap: CHAP secret of target user [t] is the same as the "
         "initiator's."},
        {"secret without user", "{\"discovery\": {\"chap\": {\"secret\": \"123456789012\"}}}",
         "config.json:1: discovery.chap.user: missing"},
        {"unknown CHAP key",
         "{\"discovery\": {\"chap\": {\"user\": \"u\", \"password\": \"123456789012\"}}}",
         "config.json:1: discovery.chap.password: unknown key"},
        {"bad address prefix",
         "{\"targets\": [{\"name\": \"t\", \"allow\": {\"addresses\": [\n\"10.0.0.0/33\"]}}]}",
         "config.json:2: targets[0].allow.addresses[0]: Invalid address prefix [10.0.0.0/33]."},
        {"empty access list", "{\"targets\": [{\"name\": \"t\", \"allow\": {}}]}",
         "config.json:1: targets[0].allow: no initiators and no addresses: nobody could log in"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string error = ErrorOf({"--config", Write("config.json", c.text)});
        EXPECT_EQ(error, c.error);
        // Kept apart from the comparison above, so that a secret copied into an expected text
        // would still fail.
        EXPECT_EQ(error.find("123456789012"), std::string::npos);
    }
}

// A file with secrets that group or others may read or write is refused, whatever else it
// holds; without secrets, the mode does not matter.
TEST_F(HostConfig, FilesWithSecretsMustBePrivate) {
    const char* const withSecret =
        R"({"targets": [{"name": "t", "chap": {"user": "u", "secret": "123456789012"}}]})";
    // The part between the two mentions of the path. It contains mode 0640, so the 0604 case below
    // spells its message out.
    const std::string refused =
        "holds CHAP secrets but group or others may access it (mode 0640); make it private, e.g. "
        "chmod 600 ";
    EXPECT_EQ(ErrorOf({"--config", Write("a.json", withSecret, 0640)}),
              "a.json: " + refused + "a.json");
    EXPECT_EQ(ErrorOf({"--config", Write("b.json", withSecret, 0600)}), "");
    // Group and others may read this one, but it holds no secret, so mode 0644 passes. A target
    // without units is accepted too.
    EXPECT_EQ(ErrorOf({"--config", Write("c.json", R"({"targets": [{"name": "t"}]})", 0644)}), "");
    EXPECT_EQ(ErrorOf({"--config", m_Dir + "/missing.json"}),
              "missing.json: cannot open: No such file or directory");

    // A CHAP file keys its targets by name in an object, unlike the array of the configuration.
    // Mode 0604 gives nothing to the group but lets others read, which is enough to refuse it.
    const char* const chap = R"({"targets": {"t": {"user": "u", "secret": "123456789012"}}})";
    EXPECT_EQ(ErrorOf({"--target", "t", "--chap-file", Write("d.json", chap, 0604)}),
              "d.json: holds CHAP secrets but group or others may access it (mode 0604); make it "
              "private, e.g. chmod 600 d.json");
}

TEST_F(HostConfig, ChapFileNamesExistingTargetsOnce) {
    // The target t has credentials from the start, so the CHAP file can neither replace them nor
    // add a target: one row tries each.
    const std::string config =
        Write("config.json",
              R"({"targets": [{"name": "t", "chap": {"user": "u", "secret": "123456789012"}}]})");
    struct SCase {
        const char* name;
        const char* text;
        const char* error;
    };
    // The discovery entry holds user and secret directly, without the chap level the configuration
    // file has, and is the one row accepted.
    const SCase cases[] = {
        {"no such target",
         "{\"targets\": {\n\"x\": {\"user\": \"u\", \"secret\": \"123456789012\"}}}",
         "chap.json:2: targets.x: no such target"},
        {"credentials twice",
         "{\"targets\": {\"t\": {\"user\": \"u\", \"secret\": \"123456789012\"}}}",
         "chap.json:1: targets.t: the target already has CHAP credentials"},
        {"unknown key", "{\"target\": {}}", "chap.json:1: target: unknown key"},
        {"discovery", "{\"discovery\": {\"user\": \"d\", \"secret\": \"abcdefghijkl\"}}", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ErrorOf({"--config", config, "--chap-file", Write("chap.json", c.text)}),
                  c.error);
    }
    // A --lun needs a --target of its own on the command line.
    EXPECT_EQ(ErrorOf({"--config", config, "--lun", "ram:1M"}),
              "bad argument --lun ram:1M: --lun must follow a --target");
}

// The example shipped in examples/ is a configuration that works, once it is private.
TEST_F(HostConfig, ShippedExampleIsValid) {
    std::ifstream example(ISCSI_TARGET_EXAMPLE);
    // The extra parentheses around the first iterator keep this from being read as a function
    // declaration.
    const std::string text((std::istreambuf_iterator<char>(example)),
                           std::istreambuf_iterator<char>());
    // A path that cannot be opened also gives an empty text, so this stops the test before an
    // empty file is parsed.
    ASSERT_FALSE(text.empty());
    // The copy gets mode 0600 from Write, whatever mode the shipped file has. The checks below fix
    // details of the example, such as its two targets and 64 connections, so the two must be
    // edited together.
    const SHostOptions options = Parse({"--config", Write("example.json", text)});
    ASSERT_EQ(options.targets.size(), 2u);
    EXPECT_TRUE(options.targets[0].chap.IsMutual());
    EXPECT_TRUE(options.targets[0].luns[1].readOnly);
    EXPECT_TRUE(options.targets[0].access.Allows("iqn.2026-12.org.example:app-7", "[::1]:50000"));
    EXPECT_TRUE(options.server.discoveryChap.IsEnabled());
    ASSERT_EQ(options.server.listen.size(), 2u);
    EXPECT_EQ(options.server.listen[1].address, "::");
    EXPECT_EQ(options.server.listen[1].portalGroupTag, 1u);
    ASSERT_EQ(options.server.accessStates.size(), 1u);
    EXPECT_EQ(options.server.maxConnections, 64u);
}

}  // namespace
}  // namespace iscsihost
