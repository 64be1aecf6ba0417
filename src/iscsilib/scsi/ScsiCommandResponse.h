// SScsiCommandResponse: the result of one SCSI command: status, Data-In bytes and sense bytes.
// Built by CScsiDevice on the connection's loop or a worker; the SCSI command turns it into Data-In
// PDUs and a SCSI Response.
#pragma once

#include <cstdint>
#include <memory>

#include "iscsilib/Array.h"

namespace iscsilib::target {

class CScsiExc;

struct SScsiCommandResponse {
    static constexpr std::uint8_t kGood = 0x00;
    static constexpr std::uint8_t kCheckCondition = 0x02;
    static constexpr std::uint8_t kReservationConflict = 0x18;

    // Status GOOD with the given data and sense (the device always passes an empty sense).
    static SScsiCommandResponse CreateGood(std::shared_ptr<cnt::array_t<char>> data,
                                           std::shared_ptr<cnt::array_t<char>> sense);
    // Status CHECK CONDITION, no data, the exception's 16-byte sense buffer; for
    // CScsiExc::ReservationConflict status RESERVATION CONFLICT without sense.
    static SScsiCommandResponse CreateError(const CScsiExc& e);

    std::uint8_t Status = 0;                   // GOOD, CHECK CONDITION or RESERVATION CONFLICT
    std::shared_ptr<cnt::array_t<char>> Data;  // Data-In bytes; may be empty
    std::shared_ptr<cnt::array_t<char>>
        Sense;  // 16-byte sense buffer; empty unless CHECK CONDITION
};

}  // namespace iscsilib::target
