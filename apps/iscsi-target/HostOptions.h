// SHostOptions: the command line of the host program iscsi-target, parsed once in main before
// anything starts. A bad argument raises CArgumentError naming it; nothing is opened here.
// The options are the rows of one table in HostOptions.cpp: an option is added there, with its
// usage line and what its value does to SHostOptions.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "RbdCluster.h"
#include "iscsilib/ChapSettings.h"
#include "iscsilib/InitiatorAccessList.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/Logging.h"
#include "iscsilib/ServerSettings.h"

namespace iscsihost {

struct SLunSpec {
    enum class EKind { Ram, File, Rbd };
    EKind kind = EKind::Ram;
    std::uint64_t size = 0;  // bytes, for a RAM unit
    std::string path;        // for a file unit
    std::string pool;        // for an RBD unit
    std::string image;       // for an RBD unit
    int blockSize = 512;
    int physicalBlockSize = 0;  // BLOCK/PHYSICAL: bytes per physical block; 0: BLOCK
    bool readOnly = false;      // ",ro" ended the --lun value: initiators may not write
    // ",vendor=...", ",product=...", ",revision=...", ",serial=...", ",designator=...": what
    // INQUIRY reports (empty fields keep the library's defaults).
    iscsilib::target::CIscsiTarget::SLunIdentity identity;
    std::string text;   // the argument as given, for messages
    std::string where;  // "FILE:LINE: KEY" of a unit from a file; empty on the command line
};

struct STargetSpec {
    std::string name;
    std::vector<SLunSpec> luns;
    iscsilib::target::SChapSettings chap;           // from --config or --chap-file only
    iscsilib::target::CInitiatorAccessList access;  // from --config only
    bool fromConfig = false;                        // defined in the --config file
    std::string where;  // "FILE:LINE: KEY" of its name in the file; empty on the command line
};

// One --listen: an address, with the ports given after it, or else those of --ports.
struct SListenSpec {
    std::string address;  // without brackets
    int lowerPort = 0;
    int upperPort = 0;
    bool portsGiven = false;
    unsigned short portalGroupTag = 0;  // ",TAG" after the address; 0: its place in the list
};

// The host's command window: initiators keep 32-128 commands outstanding.
constexpr unsigned int kDefaultQueueDepth = 64;

struct SHostOptions {
    SHostOptions() {
        server.commandWindow = kDefaultQueueDepth;
        // --ports is a plain range; without it, 3260 alone.
        server.lowerPort = 3260;
        server.upperPort = 3260;
    }

    // Handed to CIscsiServer as it is; its listen addresses are those of --listen (0.0.0.0
    // without any), each with its own ports or lowerPort-upperPort, the --ports range.
    iscsilib::target::SServerSettings server;
    std::vector<SListenSpec> listen;  // as given; turned into server.listen at the end
    iscsilib::logging::ELevel logLevel = iscsilib::logging::ELevel::Info;
    int statsSeconds = 0;     // 0: no statistics lines
    std::string controlPath;  // --control: the control socket; empty: none
    // --metrics: where Prometheus metrics are served over HTTP; empty address: not at all.
    std::string metricsAddress;
    int metricsPort = 0;
    bool help = false;
    std::string configFile;            // --config, read before the other options apply
    std::string chapFile;              // --chap-file, read after them
    std::string stateDir;              // --state-dir: persistent reservations kept there
    std::vector<STargetSpec> targets;  // the default target when none is given
    bool ioUring = true;               // file units on io_uring where the kernel allows it
    SRbdSettings rbd;                  // the cluster of every rbd: unit
};

class CArgumentError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Parses argv[1..]: first the --config file, if any, then the other options in order (a --lun
// belongs to the --target before it; an option that sets a value replaces the file's, a
// --target adds to the file's targets), then the --chap-file. Raises CArgumentError with "bad
// argument ARGUMENT: why", CConfigError for an error in a file.
SHostOptions ParseHostOptions(int argc, const char* const* argv);
// One --lun value, as the command line takes it; raises CArgumentError naming argument.
SLunSpec ParseLunSpec(const std::string& spec, const std::string& argument);
// A byte count such as 16777216, 64K or 2G; raises CArgumentError naming argument.
std::uint64_t ParseByteCount(const std::string& text, const std::string& argument);
// Applies one option that takes a value, as the command line "--name value" would.
void ApplyOption(SHostOptions& options, const std::string& name, const std::string& value);
// True for an option that takes a value.
bool IsValueOption(const std::string& name);

// Whether this build of the host program serves rbd: units (librbd was found).
bool HasRbd();
// The synopsis line, then one paragraph per option.
std::string HostUsage();

}  // namespace iscsihost
