// SScsiCommandResponse: the result of one SCSI command: status, Data-In bytes and sense bytes.
#pragma once

#include <cstdint>
#include <memory>

#include "iscsilib/support/Array.h"

namespace iscsilib::target {

struct SScsiCommandResponse {
    std::uint8_t Status = 0;                   // 0x00 GOOD or 0x02 CHECK CONDITION
    std::shared_ptr<cnt::array_t<char>> Data;  // Data-In bytes; may be empty
    std::shared_ptr<cnt::array_t<char>>
        Sense;  // 16-byte sense buffer; empty unless CHECK CONDITION
};

}  // namespace iscsilib::target
