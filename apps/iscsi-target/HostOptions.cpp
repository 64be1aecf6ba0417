#include "HostOptions.h"

#include <cerrno>
#include <cstdlib>
#include <limits>
#include <set>

namespace iscsihost {
namespace {

constexpr char kDefaultTarget[] = "iqn.2026-12.org.example:disk0";
constexpr std::uint64_t kDefaultRamSize = 64ull << 20;

[[noreturn]] void Bad(const std::string& argument, const std::string& why) {
    throw CArgumentError("bad argument " + argument + ": " + why);
}

// A whole decimal number in [low, high].
long ParseNumber(const std::string& text, long low, long high, const std::string& argument) {
    if (text.empty() || text.find_first_not_of("0123456789") != std::string::npos) {
        Bad(argument, "'" + text + "' is not a number");
    }
    errno = 0;
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno != 0 || value < low || value > high) {
        Bad(argument, "'" + text + "' is not between " + std::to_string(low) + " and " +
                          std::to_string(high));
    }
    return static_cast<long>(value);
}

SLunSpec ParseLun(const std::string& spec, const std::string& argument) {
    SLunSpec lun;
    lun.text = spec;
    const std::size_t colon = spec.find(':');
    if (colon == std::string::npos) {
        Bad(argument, "expected ram:SIZE[:BLOCK] or file:PATH[:BLOCK]");
    }
    const std::string kind = spec.substr(0, colon);
    std::string rest = spec.substr(colon + 1);
    // An optional block size after the last colon; a file path may itself hold colons, so
    // only a numeric tail counts as one.
    auto takeBlock = [&](bool required) {
        const std::size_t last = rest.rfind(':');
        if (last == std::string::npos) {
            return;
        }
        const std::string tail = rest.substr(last + 1);
        if (!required &&
            (tail.empty() || tail.find_first_not_of("0123456789") != std::string::npos)) {
            return;
        }
        lun.blockSize = static_cast<int>(ParseNumber(tail, 1, 1 << 20, argument));
        rest = rest.substr(0, last);
    };
    if (kind == "ram") {
        takeBlock(true);
        lun.kind = SLunSpec::EKind::Ram;
        lun.size = ParseSize(rest);
        if (lun.size == 0 || lun.size % static_cast<std::uint64_t>(lun.blockSize) != 0) {
            Bad(argument, "the size must be a positive multiple of the block size " +
                              std::to_string(lun.blockSize));
        }
    } else if (kind == "file") {
        takeBlock(false);
        lun.kind = SLunSpec::EKind::File;
        lun.path = rest;
        if (lun.path.empty()) {
            Bad(argument, "the file path is empty");
        }
    } else {
        Bad(argument, "unknown unit kind '" + kind + "' (ram or file)");
    }
    if ((lun.blockSize & (lun.blockSize - 1)) != 0 || lun.blockSize < 512) {
        Bad(argument, "the block size must be a power of two of at least 512");
    }
    return lun;
}

}  // namespace

std::uint64_t ParseSize(const std::string& text) {
    const std::string argument = "--lun ram:" + text;
    if (text.empty()) {
        Bad(argument, "the size is empty");
    }
    unsigned shift = 0;
    std::string digits = text;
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
    if (shift != 0) {
        digits.pop_back();
    }
    const long value = ParseNumber(digits, 0, std::numeric_limits<long>::max() >> 40, argument);
    return static_cast<std::uint64_t>(value) << shift;
}

SHostOptions ParseHostOptions(int argc, const char* const* argv) {
    SHostOptions options;
    std::set<std::string> names;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        std::string value;
        bool hasValue = false;
        if (const std::size_t equals = option.find('=');
            option.rfind("--", 0) == 0 && equals != std::string::npos) {
            value = option.substr(equals + 1);
            option = option.substr(0, equals);
            hasValue = true;
        }
        auto next = [&]() -> const std::string& {
            if (!hasValue) {
                if (i + 1 >= argc) {
                    Bad(option, "a value is missing");
                }
                value = argv[++i];
                hasValue = true;
            }
            return value;
        };
        if (option == "--help" || option == "-h") {
            options.help = true;
        } else if (option == "--ports") {
            const std::string& range = next();
            const std::size_t dash = range.find('-');
            if (dash == std::string::npos) {
                Bad(option + " " + range, "expected LOWER-UPPER");
            }
            options.lowerPort = static_cast<int>(
                ParseNumber(range.substr(0, dash), 1, 65535, option + " " + range));
            options.upperPort = static_cast<int>(
                ParseNumber(range.substr(dash + 1), 1, 65536, option + " " + range));
        } else if (option == "--log-level") {
            const std::string& level = next();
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
                Bad(option + " " + level, "expected error, warning, info or trace");
            }
        } else if (option == "--stats") {
            const std::string& seconds = next();
            options.statsSeconds =
                static_cast<int>(ParseNumber(seconds, 1, 86400, option + " " + seconds));
        } else if (option == "--target") {
            const std::string& name = next();
            if (name.empty()) {
                Bad(option, "the target name is empty");
            }
            if (!names.insert(name).second) {
                Bad(option + " " + name, "the target is named twice");
            }
            options.targets.push_back(STargetSpec{name, {}});
        } else if (option == "--lun") {
            const std::string& spec = next();
            if (options.targets.empty()) {
                Bad(option + " " + spec, "--lun must follow a --target");
            }
            options.targets.back().luns.push_back(ParseLun(spec, option + " " + spec));
        } else {
            Bad(argv[i], "unknown option");
        }
    }
    if (options.targets.empty()) {
        SLunSpec ram;
        ram.size = kDefaultRamSize;
        ram.text = "ram:64M";
        options.targets.push_back(STargetSpec{kDefaultTarget, {ram}});
    }
    return options;
}

const char* HostUsage() {
    return "usage: iscsi-target [--ports LOWER-UPPER] [--log-level error|warning|info|trace]\n"
           "                    [--stats SECONDS] [--target NAME [--lun SPEC]...]...\n"
           "  --ports LOWER-UPPER  port range (default 3260-3261); 3260 is tried first when\n"
           "                       UPPER exceeds it, then LOWER upwards up to 3259\n"
           "  --log-level LEVEL    least level of the library's log lines (default info)\n"
           "  --stats SECONDS      print connections, sessions and I/O every SECONDS\n"
           "  --target NAME        export a target; the --lun options after it add its\n"
           "                       units as LUN 0, 1, ...\n"
           "  --lun ram:SIZE[:BLOCK]  a RAM unit; SIZE takes K, M, G, T (binary); BLOCK 512\n"
           "  --lun file:PATH[:BLOCK] a unit over an existing file or block device\n"
           "Without --target: iqn.2026-12.org.example:disk0 with one 64 MiB RAM unit.\n";
}

}  // namespace iscsihost
