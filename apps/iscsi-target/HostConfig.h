// The host program's files: the configuration (--config FILE) and the CHAP credentials
// (--chap-file FILE), both JSON (comments allowed). The configuration's top-level keys are the
// command line's options with values ("ports", "log-level", "stats", ...), plus "targets" and
// "discovery"; see README.md. Read once in main, before anything starts. Every error raises
// CConfigError "FILE:LINE: KEY: why"; a file that holds a secret is refused when group or
// others may read or write it. Secrets never appear in a message.
#pragma once

#include <string>

#include "HostOptions.h"

namespace iscsihost {

class CConfigError : public CArgumentError {
public:
    using CArgumentError::CArgumentError;
};

// Adds the file's targets (marked fromConfig) and settings to options.
void LoadConfigFile(const std::string& path, SHostOptions& options);
// What a file given to "iscsi-target ctl set-auth" sets on one target: {"chap": {...} or null,
// "allow": {...} or null}, each key as in a target of the configuration file; null clears, a
// missing key leaves it as it is. Refused as the configuration is when it holds a secret that
// others may read.
struct STargetAuth {
    bool setChap = false;
    iscsilib::target::SChapSettings chap;
    bool setAccess = false;
    iscsilib::target::CInitiatorAccessList access;
};
STargetAuth LoadAuthFile(const std::string& path);
// Gives the targets of options, and discovery, the file's credentials; a target named in the
// file must exist and must not have credentials already.
void LoadChapFile(const std::string& path, SHostOptions& options);

}  // namespace iscsihost
