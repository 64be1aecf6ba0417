/*
 * Builds the log section on first use and shares that object.
 */
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib {

const logging::log_section_t& IscsiLog() {
    static const logging::log_section_t section("iscsi");
    return section;
}

}  // namespace iscsilib
