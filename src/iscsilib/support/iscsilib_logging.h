// The library's log section, "iscsi".
#pragma once

#include "iscsilib/Logging.h"

namespace iscsilib {

const logging::log_section_t& IscsiLog();

}  // namespace iscsilib
