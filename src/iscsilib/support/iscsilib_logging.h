// The library's log section, "iscsi".
#pragma once

#include <cstddef>

#include "iscsilib/Logging.h"

namespace iscsilib {

const logging::log_section_t& IscsiLog();

namespace logging {

// SetSink calls that wait for a thread to leave the sink they replace.
std::size_t GetWaitingSinkReplacements();

}  // namespace logging

}  // namespace iscsilib
