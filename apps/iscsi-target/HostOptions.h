// SHostOptions: the command line of the host program iscsi-target, parsed once in main before
// anything starts. A bad argument raises CArgumentError naming it; nothing is opened here.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "iscsilib/Logging.h"

namespace iscsihost {

struct SLunSpec {
    enum class EKind { Ram, File };
    EKind kind = EKind::Ram;
    std::uint64_t size = 0;  // bytes, for a RAM unit
    std::string path;        // for a file unit
    int blockSize = 512;
    std::string text;  // the argument as given, for messages
};

struct STargetSpec {
    std::string name;
    std::vector<SLunSpec> luns;
};

struct SHostOptions {
    int lowerPort = 3260;
    int upperPort = 3261;
    iscsilib::logging::ELevel logLevel = iscsilib::logging::ELevel::Info;
    int statsSeconds = 0;  // 0: no statistics lines
    bool help = false;
    std::vector<STargetSpec> targets;  // the default target when none is given
};

class CArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses argv[1..]; raises CArgumentError with a line naming the bad argument.
SHostOptions ParseHostOptions(int argc, const char* const* argv);
// A RAM size such as 512, 64K, 64M, 2G or 1T (binary multiples); raises CArgumentError.
std::uint64_t ParseSize(const std::string& text);
const char* HostUsage();

}  // namespace iscsihost
