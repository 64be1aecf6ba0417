// ParseArgs: the host program's options from a command line given as words, without the
// program's name, as main would parse them.
#pragma once

#include <string>
#include <vector>

#include "HostOptions.h"

namespace iscsihost {

inline SHostOptions ParseArgs(std::vector<std::string> args) {
    args.insert(args.begin(), "iscsi-target");
    std::vector<const char*> argv;
    for (const auto& arg : args) {
        argv.push_back(arg.c_str());
    }
    return ParseHostOptions(static_cast<int>(argv.size()), argv.data());
}

}  // namespace iscsihost
