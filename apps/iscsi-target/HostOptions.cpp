/*
 * Turns the command line into one checked SHostOptions and builds the usage from the same table.
 * Each row of kOptions joins a name and its help to a function that parses the value and stores
 * it; Boost only splits the words and matches the names. ParseHostOptions reads the configuration
 * file first, applies the other options in the order given, adds a default target if there is
 * none, then reads the CHAP file and settles the ports of the listen addresses. ApplyOption and
 * IsValueOption reach the same rows by name.
 */
#include "HostOptions.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cctype>
#include <limits>
#include <netinet/in.h>
#include <sstream>

#include <boost/program_options.hpp>

#include "HostConfig.h"

namespace iscsihost {
namespace {

namespace po = boost::program_options;

// Used only when neither a configuration file nor --target names a target. HostUsage spells the
// name out in its text, so change both together.
constexpr char kDefaultTarget[] = "iqn.2026-12.org.example:disk0";
// 64 << 20 is 67108864 bytes, 64 MiB. ParseHostOptions writes the same size as "ram:64M" and
// HostUsage as "64 MiB", so the three must agree.
constexpr std::uint64_t kDefaultRamSize = 64ull << 20;
// It has no row in kOptions, so ParseHostOptions must deal with it before it calls FindOption,
// which throws on a name without a row.
constexpr char kPositional[] = "positional";  // words that are no option, refused by name

// Callers count on this not returning: the code after a failed check uses the value as valid.
// "--ports 5" gives "bad argument --ports 5: expected LOWER-UPPER".
[[noreturn]] void Bad(const std::string& argument, const std::string& why) {
    throw CArgumentError("bad argument " + argument + ": " + why);
}

// A whole decimal number in [low, high]; digits only, no sign, and no overflow.
std::uint64_t ParseNumber(const std::string& text,
                          std::uint64_t low,
                          std::uint64_t high,
                          const std::string& argument) {
    // Signs, spaces and the empty text are refused here, so c - '0' below is 0 to 9 and the
    // conversion to unsigned cannot wrap.
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Bad(argument, "'" + text + "' is not a number");
    }
    std::uint64_t value = 0;
    bool overflow = false;
    for (const char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tests value * 10 + digit against the limit without computing it, since the product
        // itself could wrap. The limit is 18446744073709551615: at value 1844674407370955161 a
        // next digit 5 passes (5 subtracted and divided by 10 gives the same number), while 6
        // lowers the bound to ...160 and counts as overflow.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) {
            overflow = true;
            break;
        }
        value = value * 10 + digit;
    }
    // After an overflow value holds only the leading digits and could lie inside the range, so the
    // flag has to be tested as well.
    if (overflow || value < low || value > high) {
        Bad(argument, "'" + text + "' is not between " + std::to_string(low) + " and " +
                          std::to_string(high));
    }
    return value;
}

// A byte count such as 16777216, 64K, 64M, 2G or 1T (binary multiples, either case).
std::uint64_t ParseSize(const std::string& text, const std::string& argument) {
    // The suffix becomes a left shift: K is 10 bits, M 20, G 30, T 40. 0 means there was no
    // suffix, and then no character is cut off below.
    unsigned shift = 0;
    if (!text.empty()) {
        switch (text.back()) {
            case 'K':
            case 'k':
                shift = 10;
                break;
            case 'M':
            case 'm':
                shift = 20;
                break;
            case 'G':
            case 'g':
                shift = 30;
                break;
            case 'T':
            case 't':
                shift = 40;
                break;
            default:
                break;
        }
    }
    // "64M" leaves "64". A lone "K" leaves an empty text, which ParseNumber refuses, as it does an
    // empty size.
    const std::string digits = shift == 0 ? text : text.substr(0, text.size() - 1);
    const std::uint64_t value =
        ParseNumber(digits, 0, std::numeric_limits<std::uint64_t>::max(), argument);
    // Checked before shifting, because the shift would drop high bits silently. For T the bound is
    // 2^64 - 1 >> 40 = 16777215, so 16777215T passes and 16777216T is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
        Bad(argument, "the size '" + text + "' does not fit in 64 bits");
    }
    return value << shift;
}

// Takes the spec apart from both ends: flags off the end, the kind off the front, then the block
// size off the end of what is left. The order matters, since a block size is found only as the
// very last part. The checks on the block sizes come last and hold for all three kinds.
SLunSpec ParseLun(const std::string& given, const std::string& argument) {
    SLunSpec lun;
    // The text is kept whole, flags included, because spec is cut down below.
    lun.text = given;
    std::string spec = given;
    // The flags at the end, each after a comma: ",ro" and the identity fields. A file path may
    // hold commas itself, so only known flags are taken off.
    for (;;) {
        // Flags come off from right to left, one in each pass. When a key is repeated, the
        // leftmost one is applied last and so is the one that stays.
        const std::size_t comma = spec.rfind(',');
        if (comma == std::string::npos) {
            break;
        }
        const std::string flag = spec.substr(comma + 1);
        // Without '=' this is npos, and the key is then the whole flag. A bare "vendor" matches a
        // field but has no '=', so it is not taken as a flag.
        const std::size_t equals = flag.find('=');
        const std::string key = flag.substr(0, equals);
        const std::string value = equals == std::string::npos ? "" : flag.substr(equals + 1);
        auto& id = lun.identity;
        std::string* field = key == "vendor"       ? &id.Vendor
                             : key == "product"    ? &id.Product
                             : key == "revision"   ? &id.Revision
                             : key == "serial"     ? &id.Serial
                             : key == "designator" ? &id.Designator
                                                   : nullptr;
        // With "file:/a,b.img,ro,serial=7" the first pass stores the serial 7, the second sets
        // readOnly, and the third finds "b.img", which is no flag, and stops. The path stays
        // "/a,b.img".
        if (flag == "ro") {
            lun.readOnly = true;
        } else if (field != nullptr && equals != std::string::npos) {
            *field = value;
        } else {
            // From here on the commas belong to the spec. A flag's value therefore cannot hold a
            // comma: in "file:/a,vendor=X,Y" the "Y" ends the loop at once and the vendor stays
            // part of the path.
            break;
        }
        // Cuts the comma off too, so the next pass sees the flag before it.
        spec.resize(comma);
    }
    try {
        // Runs for every unit, with or without identity flags. Whatever it raises is turned into a
        // CArgumentError, so the message names the argument.
        iscsilib::target::CIscsiTarget::CheckIdentity(lun.identity);
    } catch (const std::exception& e) {
        Bad(argument, e.what());
    }
    // The first colon ends the kind; later ones stay in rest, where they may belong to a path or
    // to the block size.
    const std::size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        Bad(argument, "expected ram:SIZE[:BLOCK], file:PATH[:BLOCK] or rbd:POOL/IMAGE[:BLOCK]");
    }
    const std::string kind = spec.substr(0, colon);
    std::string rest = spec.substr(colon + 1);
    // An optional block size after the last colon; a file path may itself hold colons, so
    // only a numeric tail counts as one.
    auto takeBlock = [&](bool required) {
        // "required" does not mean that a block size must be there. It means that whatever follows
        // the last colon has to be one, so "ram:64M:abc" is an error, while "ram:64M" keeps the
        // block size that lun already has.
        const std::size_t last = rest.rfind(':');
        if (last == std::string::npos) {
            return;
        }
        const std::string tail = rest.substr(last + 1);
        // "file:/data/a:b" keeps its colon, as "b" is not numeric. A path that really ends in a
        // colon and digits, such as "/data/a:512", loses them to the block size; "/data/a:512:512"
        // names that file.
        if (!required &&
            (tail.empty() || tail.find_first_not_of("0123456789/") != std::string::npos)) {
            return;
        }
        const std::size_t slash = tail.find('/');
        // The lower limit 1 keeps the modulo in the RAM branch from dividing by zero, and both
        // upper limits fit in an int. "512/4096" gives blockSize 512 and physicalBlockSize 4096;
        // without a slash the whole tail is the block size.
        lun.blockSize = static_cast<int>(ParseNumber(tail.substr(0, slash), 1, 1 << 20, argument));
        if (slash != std::string::npos) {
            lun.physicalBlockSize =
                static_cast<int>(ParseNumber(tail.substr(slash + 1), 1, 1 << 24, argument));
        }
        // Shortens the outer rest, so the caller reads the size, path or image after this without
        // the block part.
        rest = rest.substr(0, last);
    };
    if (kind == "ram") {
        // Has to run before ParseSize, which takes nothing but digits and one suffix: "64M:4096"
        // becomes "64M" here.
        takeBlock(true);
        lun.kind = SLunSpec::EKind::Ram;
        lun.size = ParseSize(rest, argument);
        // A RAM unit must hold whole blocks and at least one: 1000 bytes with 512-byte blocks
        // leaves 488 over and is refused.
        if (lun.size == 0 || lun.size % static_cast<std::uint64_t>(lun.blockSize) != 0) {
            Bad(argument, "the size " + std::to_string(lun.size) +
                              " is not a positive multiple of the block size " +
                              std::to_string(lun.blockSize));
        }
    } else if (kind == "file") {
        // Only the text is checked here; the file is not opened, so a path that does not exist
        // still passes.
        takeBlock(false);
        lun.kind = SLunSpec::EKind::File;
        lun.path = rest;
        if (lun.path.empty()) {
            Bad(argument, "the file path is empty");
        }
    } else if (kind == "rbd") {
        takeBlock(false);
        lun.kind = SLunSpec::EKind::Rbd;
        const std::size_t slash = rest.find('/');
        // The first slash parts pool and image, and neither may be empty. Any further slash goes
        // into the image: "rbd:p/a/b" gives pool "p" and image "a/b".
        if (slash == std::string::npos || slash == 0 || slash + 1 == rest.size()) {
            Bad(argument, "expected rbd:POOL/IMAGE[:BLOCK]");
        }
        lun.pool = rest.substr(0, slash);
        lun.image = rest.substr(slash + 1);
        // A build without RBD refuses the unit while parsing, after the form of the spec has been
        // checked, so a malformed spec is reported as such in either build.
        if (!HasRbd()) {
            Bad(argument, "this iscsi-target was built without librbd (install librbd-dev)");
        }
    } else {
        Bad(argument, "unknown unit kind '" + kind + "' (ram, file or rbd)");
    }
    // A power of two has one bit set, so n & (n - 1) is 0: 4096 & 4095 is 0, but 1536 & 1535 is
    // 1024. The sizes ParseNumber let through, such as 1 or 256, are stopped by the second test.
    if ((lun.blockSize & (lun.blockSize - 1)) != 0 || lun.blockSize < 512) {
        Bad(argument, "the block size must be a power of two of at least 512");
    }
    const int physical = lun.physicalBlockSize;
    // 0 stands for a physical size that was not given and skips the check. Both sizes being powers
    // of two, a physical size that is not smaller is also a whole number of blocks.
    if (physical != 0 && (physical < lun.blockSize || (physical & (physical - 1)) != 0)) {
        Bad(argument, "the physical block size must be a power of two of at least the block size");
    }
    return lun;
}

// "PORT" or "LOWER-UPPER" (LOWER not above UPPER); port 0 alone lets the system choose.
void ParsePorts(const std::string& text, const std::string& argument, int& lower, int& upper) {
    const std::size_t dash = text.find('-');
    if (dash == std::string::npos) {
        // Port 0 is allowed only in this form; a range starts at 1, as "the system chooses" has no
        // meaning inside one.
        lower = upper = static_cast<int>(ParseNumber(text, 0, 65535, argument));
        return;
    }
    // A missing side, as in "3260-" or "-3260", gives an empty text and is refused by ParseNumber.
    const auto low = ParseNumber(text.substr(0, dash), 1, 65535, argument);
    const auto high = ParseNumber(text.substr(dash + 1), 1, 65535, argument);
    if (low > high) {
        Bad(argument, "the lower port " + std::to_string(low) + " is above the upper port " +
                          std::to_string(high));
    }
    // Both results are written only after all checks, so a failed parse leaves the caller's ports
    // as they were.
    lower = static_cast<int>(low);
    upper = static_cast<int>(high);
}

// ADDR, ADDR:PORTS, [IPV6] or [IPV6]:PORTS; an IPv6 address without brackets has no ports.
// ",TAG" at the end puts the address into that target portal group.
SListenSpec ParseListen(const std::string& given, const std::string& argument) {
    SListenSpec spec;
    std::string text = given;
    if (const std::size_t comma = text.rfind(','); comma != std::string::npos) {
        spec.portalGroupTag =
            static_cast<unsigned short>(ParseNumber(text.substr(comma + 1), 1, 65535, argument));
        text.resize(comma);
    }
    std::string ports;
    const bool bracketed = !text.empty() && text.front() == '[';
    if (bracketed) {
        const std::size_t close = text.find(']');
        // After the bracket there may be nothing or a colon. "[::1]:" passes here, but its empty
        // port text is refused by ParsePorts.
        if (close == std::string::npos || (close + 1 < text.size() && text[close + 1] != ':')) {
            Bad(argument, "expected [IPV6] or [IPV6]:PORT");
        }
        spec.address = text.substr(1, close - 1);
        if (close + 1 < text.size()) {
            ports = text.substr(close + 2);
            spec.portsGiven = true;
        }
    } else if (std::count(text.begin(), text.end(), ':') == 1) {
        // Exactly one colon can only part an IPv4 address from its ports, since an IPv6 address
        // has at least two. "::1" thus goes to the branch below as a whole.
        const std::size_t colon = text.find(':');
        spec.address = text.substr(0, colon);
        ports = text.substr(colon + 1);
        spec.portsGiven = true;
    } else {
        spec.address = text;
    }
    // Large enough for either family: inet_pton writes 4 bytes for AF_INET and 16 for AF_INET6.
    // Only its return value is used.
    in6_addr ignored{};
    const int family =
        bracketed || spec.address.find(':') != std::string::npos ? AF_INET6 : AF_INET;
    // inet_pton takes numeric addresses only, so host names such as "localhost" are refused and no
    // name lookup happens. An empty address is refused here too.
    if (inet_pton(family, spec.address.c_str(), &ignored) != 1) {
        Bad(argument, "'" + spec.address + "' is not an IPv4 or IPv6 address");
    }
    // Without ports of its own the spec keeps portsGiven unset, and ParseHostOptions puts in the
    // range of --ports at the end.
    if (spec.portsGiven) {
        ParsePorts(ports, argument, spec.lowerPort, spec.upperPort);
    }
    return spec;
}

// iSCSI names compare in any letter case (RFC 3722).
bool SameName(const std::string& a, const std::string& b) {
    // The sizes are compared first because std::equal reads as many characters from b as a has.
    // The cast to unsigned char is needed since std::tolower is undefined for negative values
    // other than EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) ==
                      std::tolower(static_cast<unsigned char>(y));
           });
}

// ADDR:PORT, [IPV6]:PORT or PORT alone (on loopback).
void ParseMetrics(const std::string& text,
                  const std::string& argument,
                  std::string& address,
                  int& port) {
    std::string ports = text;
    // The default stays when only a port is given, so the metrics are not open to other machines
    // unless an address asks for it.
    address = "127.0.0.1";
    if (!text.empty() && text.front() == '[') {
        // For "[::1]:9100" the address is "::1" and the port text "9100". Unlike in ParseListen,
        // the port is not optional, so "]" without ":" is an error.
        const std::size_t close = text.find("]:");
        if (close == std::string::npos) {
            Bad(argument, "expected ADDR:PORT, [IPV6]:PORT or PORT");
        }
        address = text.substr(1, close - 1);
        ports = text.substr(close + 2);
    } else if (text.find(':') != std::string::npos) {
        if (std::count(text.begin(), text.end(), ':') != 1) {
            Bad(argument, "an IPv6 address goes in brackets: [::1]:9100");
        }
        // ":9100" gives an empty address, which does not fall back to loopback but is refused by
        // the check below.
        address = text.substr(0, text.find(':'));
        ports = text.substr(text.find(':') + 1);
    }
    in6_addr ignored{};
    if (inet_pton(address.find(':') != std::string::npos ? AF_INET6 : AF_INET, address.c_str(),
                  &ignored) != 1) {
        Bad(argument, "'" + address + "' is not an IPv4 or IPv6 address");
    }
    port = static_cast<int>(ParseNumber(ports, 0, 65535, argument));  // 0: the system picks
}

// Takes the exact lower-case words only; "Yes", "true" or an empty value raise an error.
bool ParseYesNo(const std::string& value, const std::string& argument) {
    if (value != "yes" && value != "no") {
        Bad(argument, "expected yes or no");
    }
    return value == "yes";
}

// One row per option, in the order of the usage. apply gets the value ("" for a switch) and
// the argument as given, for its messages; it may raise CArgumentError through Bad.
struct SOption {
    // Boost splits the name at the comma itself, while the lookups below compare only the part
    // before it.
    const char* name;       // the long name, with ",x" for a short one as well
    const char* valueName;  // nullptr: a switch, which takes no value
    const char* help;
    // A plain function pointer, so the lambdas of the table cannot capture anything; all they need
    // comes in as parameters.
    void (*apply)(SHostOptions& options, const std::string& value, const std::string& argument);
};

// A new row is enough to add an option: Describe, the parser, the usage and the lookups by name
// all read this table. Rows run when their option is met, so one that looks at earlier results,
// such as "lun", depends on the order of the command line.
const SOption kOptions[] = {
    {"help,h", nullptr, "print this help and exit",
     [](SHostOptions& options, const std::string&, const std::string&) { options.help = true; }},
    {"listen", "ADDR[:PORT|:LOWER-UPPER][,TAG]",
     "listen on the IPv4 or IPv6 address (IPv6 in brackets when a port follows: [::1]:3260), "
     "on the first free port of the range, or of --ports when none is given; repeat for more "
     "addresses (default 0.0.0.0); each address is a target portal group of its own, numbered "
     "1, 2, ... in order, unless TAG names the group",
     [](SHostOptions& options, const std::string& text, const std::string& argument) {
         options.listen.push_back(ParseListen(text, argument));
     }},
    {"ports", "LOWER-UPPER",
     "ports tried in order, LOWER to UPPER included, on every address given without its own "
     "(default 3260-3260)",
     [](SHostOptions& options, const std::string& range, const std::string& argument) {
         // ParsePorts alone would take a single port. Refusing it here also keeps port 0 out of
         // --ports, as a range starts at 1.
         if (range.find('-') == std::string::npos) {
             Bad(argument, "expected LOWER-UPPER");
         }
         ParsePorts(range, argument, options.server.lowerPort, options.server.upperPort);
     }},
    {"max-connections", "N",
     "serve at most N connections at once; more are closed as soon as they are accepted "
     "(default: no limit)",
     [](SHostOptions& options, const std::string& count, const std::string& argument) {
         options.server.maxConnections =
             static_cast<unsigned int>(ParseNumber(count, 1, 1000000, argument));
     }},
    {"login-timeout", "SECONDS",
     "close a connection that has not logged in within SECONDS, 0 for never (default 15)",
     [](SHostOptions& options, const std::string& seconds, const std::string& argument) {
         // Seconds become milliseconds; the most, 3600 * 1000 = 3600000, fits in an unsigned int.
         // 0 stays 0, which means no limit.
         options.server.loginTimeoutMs =
             static_cast<unsigned int>(ParseNumber(seconds, 0, 3600, argument) * 1000);
     }},
    {"log-level", "LEVEL",
     "least level of the library's log lines: error, warning, info (default) or trace",
     [](SHostOptions& options, const std::string& level, const std::string& argument) {
         using iscsilib::logging::ELevel;
         if (level == "error") {
             options.logLevel = ELevel::Error;
         } else if (level == "warning") {
             options.logLevel = ELevel::Warning;
         } else if (level == "info") {
             options.logLevel = ELevel::Info;
         } else if (level == "trace") {
             options.logLevel = ELevel::Trace;
         } else {
             Bad(argument, "expected error, warning, info or trace");
         }
     }},
    {"stats", "SECONDS", "print connections, sessions, I/O and commands in flight every SECONDS",
     [](SHostOptions& options, const std::string& seconds, const std::string& argument) {
         options.statsSeconds = static_cast<int>(ParseNumber(seconds, 1, 86400, argument));
     }},
    {"control", "PATH",
     "serve the control socket PATH (a Unix socket only the owner may use) for iscsi-target "
     "ctl; default: none",
     [](SHostOptions& options, const std::string& path, const std::string& argument) {
         // A Unix socket address holds its path in a small fixed array, 108 bytes on Linux, so a
         // longer path could not be bound.
         if (path.empty() || path.size() >= 100) {
             Bad(argument, "expected a path of 1 to 99 bytes");
         }
         options.controlPath = path;
     }},
    {"metrics", "[ADDR:]PORT",
     "serve Prometheus metrics over HTTP on ADDR:PORT (loopback when only a port is given); "
     "default: off",
     [](SHostOptions& options, const std::string& text, const std::string& argument) {
         ParseMetrics(text, argument, options.metricsAddress, options.metricsPort);
     }},
    {"queue-depth", "N",
     "commands each session may have outstanding beyond those answered, 1-1024 (default 64)",
     [](SHostOptions& options, const std::string& depth, const std::string& argument) {
         options.server.commandWindow = static_cast<unsigned int>(
             ParseNumber(depth, 1, iscsilib::target::SServerSettings::kMaxCommandWindow, argument));
     }},
    {"reactors", "N", "event loops that serve the connections, 1-1024 (default one per core)",
     [](SHostOptions& options, const std::string& count, const std::string& argument) {
         options.server.reactors = static_cast<unsigned int>(ParseNumber(count, 1, 1024, argument));
     }},
    {"workers", "N",
     "most threads that run the SCSI commands of units that may block, started when needed, "
     "1-1024 (default twice the cores)",
     [](SHostOptions& options, const std::string& count, const std::string& argument) {
         options.server.workers = static_cast<unsigned int>(ParseNumber(count, 1, 1024, argument));
     }},
    {"access-state", "TAG:STATE",
     "start target portal group TAG in STATE: active (the default), non-optimized, standby, "
     "unavailable or transitioning; repeat for more groups",
     [](SHostOptions& options, const std::string& text, const std::string& argument) {
         using iscsilib::target::EAccessState;
         // The first colon parts the group from its state, so "2:standby" puts group 2 in Standby.
         const std::size_t colon = text.find(':');
         if (colon == std::string::npos) {
             Bad(argument, "expected TAG:STATE");
         }
         iscsilib::target::SPortalGroupState state;
         state.portalGroupTag =
             static_cast<unsigned short>(ParseNumber(text.substr(0, colon), 1, 65535, argument));
         const std::string name = text.substr(colon + 1);
         if (name == "active") {
             state.state = EAccessState::ActiveOptimized;
         } else if (name == "non-optimized") {
             state.state = EAccessState::ActiveNonOptimized;
         } else if (name == "standby") {
             state.state = EAccessState::Standby;
         } else if (name == "unavailable") {
             state.state = EAccessState::Unavailable;
         } else if (name == "transitioning") {
             state.state = EAccessState::Transitioning;
         } else {
             Bad(argument, "expected active, non-optimized, standby, unavailable or transitioning");
         }
         // Appended without looking for the same tag among the earlier ones, so a group named
         // twice has two entries, in the order given.
         options.server.accessStates.push_back(state);
     }},
    {"digests", "none|header|both|require-header|require-both",
     "the CRC32C digests the target agrees to when an initiator offers them: none, the header "
     "digest only, or header and data digests (default both); require-header and require-both "
     "refuse logins without them",
     [](SHostOptions& options, const std::string& digests, const std::string& argument) {
         using iscsilib::target::EDigests;
         if (digests == "none") {
             options.server.digests = EDigests::None;
         } else if (digests == "header") {
             options.server.digests = EDigests::Header;
         } else if (digests == "both") {
             options.server.digests = EDigests::Both;
         } else if (digests == "require-header") {
             options.server.digests = EDigests::RequireHeader;
         } else if (digests == "require-both") {
             options.server.digests = EDigests::RequireBoth;
         } else {
             Bad(argument, "expected none, header, both, require-header or require-both");
         }
     }},
    {"immediate-data", "yes|no",
     "accept data with a write command when the initiator offers it (default yes)",
     [](SHostOptions& options, const std::string& value, const std::string& argument) {
         options.server.immediateData = ParseYesNo(value, argument);
     }},
    {"initial-r2t", "yes|no",
     "yes: every Data-Out of a write answers an R2T; no: the initiator may send the first "
     "burst unasked when it wants to (default no)",
     [](SHostOptions& options, const std::string& value, const std::string& argument) {
         // The setting is the reverse of the option: --initial-r2t no lets the initiator send
         // first, so unsolicitedData becomes true.
         options.server.unsolicitedData = !ParseYesNo(value, argument);
     }},
    {"max-outstanding-r2t", "N", "R2Ts outstanding per write at once, 1-65535 (default 4)",
     [](SHostOptions& options, const std::string& count, const std::string& argument) {
         options.server.maxOutstandingR2T =
             static_cast<unsigned int>(ParseNumber(count, 1, 65535, argument));
     }},
    {"target", "NAME", "export a target; the --lun options after it add its units as LUN 0, 1, ...",
     [](SHostOptions& options, const std::string& name, const std::string& argument) {
         if (name.empty()) {
             Bad(argument, "the target name is empty");
         }
         // The list already holds the targets of the configuration file, since that is read first,
         // so a name used there cannot be given again with --target.
         for (const auto& target : options.targets) {
             if (SameName(target.name, name)) {
                 Bad(argument, target.name == name ? "the target is named twice"
                                                   : "the target is named twice (as " +
                                                         target.name + "; names ignore case)");
             }
         }
         STargetSpec target;
         target.name = name;
         // Becomes the last target, which is where the --lun options that follow put their units.
         options.targets.push_back(target);
     }},
    {"lun", "SPEC",
     "ram:SIZE[:BLOCK], a RAM unit of SIZE bytes (a multiple of BLOCK, or with K, M, G, T), "
     "memory taken as written; file:PATH[:BLOCK], a unit over an existing file or block "
     "device; or rbd:POOL/IMAGE[:BLOCK], an RBD image of the Ceph cluster of --rbd-conf; BLOCK "
     "is 512 unless given, BLOCK/PHYSICAL also gives the physical block size (512/4096: "
     "512-byte blocks on 4 KiB sectors); ,ro at the end makes the unit read-only (a file is "
     "then opened for reading only); ,vendor=V ,product=P ,revision=R ,serial=S ,designator=D "
     "at the end set what INQUIRY reports",
     [](SHostOptions& options, const std::string& spec, const std::string& argument) {
         // A unit goes to the target named last on the command line. Targets from the
         // configuration file do not count, so --lun right after --config alone is refused instead
         // of adding to the file's last target.
         if (options.targets.empty() || options.targets.back().fromConfig) {
             Bad(argument, "--lun must follow a --target");
         }
         // The place in the list is the unit's LUN: the first --lun after a --target is 0, the
         // next 1.
         options.targets.back().luns.push_back(ParseLun(spec, argument));
     }},
    {"state-dir", "DIR",
     "keep the persistent reservations that initiators ask to survive a restart (APTPL) in DIR, "
     "one file per unit; without it they are refused",
     [](SHostOptions& options, const std::string& path, const std::string& argument) {
         if (path.empty()) {
             Bad(argument, "the directory is empty");
         }
         options.stateDir = path;
     }},
    {"io-uring", "on|off",
     "file units on io_uring (on, the default, where the kernel allows it) or on the worker "
     "threads (off)",
     [](SHostOptions& options, const std::string& value, const std::string& argument) {
         if (value != "on" && value != "off") {
             Bad(argument, "expected on or off");
         }
         options.ioUring = value == "on";
     }},
    {"rbd-conf", "FILE",
     "the Ceph configuration of the cluster of rbd: units (default: Ceph's own "
     "search, /etc/ceph/ceph.conf first)",
     [](SHostOptions& options, const std::string& path, const std::string&) {
         options.rbd.confFile = path;
     }},
    {"rbd-client", "ID", "the Ceph client id of rbd: units, without \"client.\" (default admin)",
     [](SHostOptions& options, const std::string& id, const std::string& argument) {
         if (id.empty()) {
             Bad(argument, "the client id is empty");
         }
         options.rbd.clientId = id;
     }},
    {"rbd-keyring", "FILE",
     "the keyring of that client (default: what the Ceph configuration says)",
     [](SHostOptions& options, const std::string& path, const std::string&) {
         options.rbd.keyring = path;
     }},
    {"rbd-timeout", "SECONDS",
     "an RBD operation the cluster does not answer within SECONDS fails, 1-300 (default 5)",
     [](SHostOptions& options, const std::string& seconds, const std::string& argument) {
         options.rbd.timeout = std::chrono::seconds(ParseNumber(seconds, 1, 300, argument));
     }},
    {"config", "FILE",
     "read targets, units, CHAP credentials, access lists and settings from the JSON FILE "
     "first; the other options then add to it or replace its values (see README.md)",
     // Read before every other option, by ParseHostOptions itself.
     [](SHostOptions&, const std::string&, const std::string&) {}},
    {"chap-file", "FILE",
     "read CHAP credentials from the JSON FILE, which only its owner may read; secrets are "
     "never taken from the command line",
     [](SHostOptions& options, const std::string& path, const std::string& argument) {
         if (!options.chapFile.empty()) {
             Bad(argument, "--chap-file is given twice");
         }
         // Only the path is kept here. ParseHostOptions reads the file once all targets are known,
         // so --chap-file may stand before the --target options it gives credentials to.
         options.chapFile = path;
     }},
};

// Compares the long name only: "help,h" is found as "help", not as "h". Returns nullptr for an
// unknown name, for callers that ask with a name that may not exist.
const SOption* TryFindOption(const std::string& key) {
    for (const SOption& option : kOptions) {
        const std::string name = option.name;
        if (name.substr(0, name.find(',')) == key) {
            return &option;
        }
    }
    return nullptr;
}

// For names the parser has already accepted. Those come from the same table, so a miss is a
// mistake in the program and raises std::logic_error, not CArgumentError.
const SOption& FindOption(const std::string& key) {
    for (const SOption& option : kOptions) {
        const std::string name = option.name;
        if (name.substr(0, name.find(',')) == key) {
            return option;
        }
    }
    throw std::logic_error("option --" + key + " has no row");
}

// Serves both the parser and the usage, so an option cannot be accepted without being listed. The
// positional entry is added only in ParseHostOptions and so does not show in the usage.
po::options_description Describe() {
    // Lines are up to 100 columns wide, with at least 50 kept for the descriptions.
    po::options_description visible("options", 100, 50);
    for (const SOption& option : kOptions) {
        if (option.valueName == nullptr) {
            visible.add_options()(option.name, option.help);
        } else {
            // The value type makes the parser demand a value for the option. It is a plain string,
            // since ranges and formats are left to the row's apply.
            visible.add_options()(
                option.name, po::value<std::string>()->value_name(option.valueName), option.help);
        }
    }
    return visible;
}

// Words of the command line that are no option, and program_options' own failures, named by
// the argument that caused them.
std::string Reason(const po::error& e) {
    if (dynamic_cast<const po::unknown_option*>(&e) != nullptr) {
        return "unknown option";
    }
    // These wordings leave out the option's name, as Bad puts it in front. Kinds without a wording
    // here fall through to Boost's own text.
    if (const auto* syntax = dynamic_cast<const po::invalid_command_line_syntax*>(&e)) {
        switch (syntax->kind()) {
            case po::invalid_syntax::missing_parameter:
                return "a value is missing";
            case po::invalid_syntax::extra_parameter:
                return "takes no value";
            case po::invalid_syntax::empty_adjacent_parameter:
                return "the value is empty";
            default:
                break;
        }
    }
    return e.what();
}

}  // namespace

// argv[0] is the program's name and is skipped by the parser. The steps below depend on their
// order: configuration, options, default target, credentials, listen addresses.
SHostOptions ParseHostOptions(int argc, const char* const* argv) {
    po::options_description all = Describe();
    // Without this entry and the positions below, Boost would raise its own error for a stray
    // word; this way it arrives as an item and can be refused by name.
    all.add_options()(kPositional, po::value<std::vector<std::string>>());
    po::positional_options_description positional;
    // -1 means any number of words.
    positional.add(kPositional, -1);
    // Exact option names only: a guessed abbreviation would change meaning when options are added.
    const int style =
        po::command_line_style::default_style & ~po::command_line_style::allow_guessing;

    // The raw list is used, not a variables_map, as it keeps the order and the repeats of the
    // command line. Both are needed to tie each --lun to the --target before it.
    std::vector<po::option> given;
    try {
        given = po::command_line_parser(argc, argv)
                    .options(all)
                    .positional(positional)
                    .style(style)
                    .run()
                    .options;
    } catch (const po::error_with_option_name& e) {
        // This handler must stand before the one for po::error, its base class, which would
        // otherwise catch everything and lose the option's name.
        Bad(e.get_option_name(), Reason(e));
    } catch (const po::error& e) {
        throw CArgumentError(std::string("bad arguments: ") + e.what());
    }

    SHostOptions options;
    for (const po::option& item : given) {
        if (item.string_key == "config") {
            // Only one configuration file is allowed, even if both name the same path. front() is
            // valid because the parser does not accept the option without a value.
            if (!options.configFile.empty()) {
                Bad("--config " + item.value.front(), "--config is given twice");
            }
            options.configFile = item.value.front();
            // Done in a pass of its own, so the place of --config does not matter: with "--stats 5
            // --config FILE" the 5 still replaces a value from the file.
            LoadConfigFile(options.configFile, options);
        }
    }
    for (const po::option& item : given) {
        if (item.string_key == "config") {
            continue;
        }
        // A switch has no value and gets the empty text.
        const std::string value = item.value.empty() ? std::string() : item.value.front();
        if (item.string_key == kPositional) {
            Bad(value, "not an option");
        }
        // Cannot miss here: "config" and the positional words are handled above, and every other
        // name the parser accepts has a row.
        const SOption& option = FindOption(item.string_key);
        const std::string name = "--" + item.string_key;
        // The last argument is what error messages quote: "--help" for a switch, "--stats 5" for
        // an option with its value.
        option.apply(options, value, option.valueName == nullptr ? name : name + " " + value);
    }
    // Must come before LoadChapFile, which requires the targets named in its file to exist; this
    // way the file can also give credentials to the default target.
    if (options.targets.empty()) {
        SLunSpec ram;
        ram.size = kDefaultRamSize;
        ram.text = "ram:64M";
        STargetSpec target;
        target.name = kDefaultTarget;
        target.luns.push_back(ram);
        options.targets.push_back(target);
    }
    if (!options.chapFile.empty()) {
        LoadChapFile(options.chapFile, options);
    }
    // Reached only when neither the options nor the configuration gave an address.
    if (options.listen.empty()) {
        options.listen.push_back(SListenSpec{"0.0.0.0"});
    }
    for (const SListenSpec& spec : options.listen) {
        options.server.listen.push_back(
            {spec.address, spec.portsGiven ? spec.lowerPort : options.server.lowerPort,
             spec.portsGiven ? spec.upperPort : options.server.upperPort, spec.portalGroupTag});
    }
    return options;
}

// Opens the parser of --lun to code outside this unit, with the same checks; argument is the text
// its error messages name.
SLunSpec ParseLunSpec(const std::string& spec, const std::string& argument) {
    return ParseLun(spec, argument);
}

std::uint64_t ParseByteCount(const std::string& text, const std::string& argument) {
    return ParseSize(text, argument);
}

// Applies one option as if it stood on the command line, with the same checks and messages. Order
// counts here too: a "lun" needs a target before it. Applying "config" does nothing, as its row is
// empty.
void ApplyOption(SHostOptions& options, const std::string& name, const std::string& value) {
    const SOption* option = TryFindOption(name);
    // An unknown name or a switch is a mistake of the caller and raises std::logic_error;
    // IsValueOption tells beforehand whether a name is accepted.
    if (option == nullptr || option->valueName == nullptr) {
        throw std::logic_error("--" + name + " takes no value");
    }
    option->apply(options, value, "--" + name + " " + value);
}

// Fixed when the program is built. ParseLun uses it to refuse rbd: units and HostUsage to say
// whether they are there.
bool HasRbd() {
#ifdef ISCSI_TARGET_HAVE_RBD
    return true;
#else
    return false;
#endif
}

// True for the names ApplyOption accepts. Switches such as "help" and unknown names give false.
bool IsValueOption(const std::string& name) {
    const SOption* option = TryFindOption(name);
    return option != nullptr && option->valueName != nullptr;
}

// The options come from the table through Describe; the lines around them are written by hand and
// must follow changes to the defaults.
std::string HostUsage() {
    std::ostringstream usage;
    usage << "usage: iscsi-target [OPTION]... [--target NAME [--lun SPEC]...]...\n"
          << Describe()
          << "Without --target: iqn.2026-12.org.example:disk0 with one 64 MiB RAM unit.\n"
          << (HasRbd() ? "RBD units (rbd:POOL/IMAGE): built in.\n"
                       : "RBD units (rbd:POOL/IMAGE): not built in (librbd-dev was missing).\n");
    return usage.str();
}

}  // namespace iscsihost
