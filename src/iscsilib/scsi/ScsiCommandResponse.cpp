/*
 * Builds the two outcomes of a SCSI command that CScsiDevice hands back: success with its buffers,
 * or a CScsiExc turned into status and sense.
 */
#include "iscsilib/scsi/ScsiCommandResponse.h"

#include "iscsilib/ScsiExc.h"

namespace iscsilib::target {

SScsiCommandResponse SScsiCommandResponse::CreateGood(std::shared_ptr<cnt::array_t<char>> data,
                                                      std::shared_ptr<cnt::array_t<char>> sense) {
    SScsiCommandResponse response;
    response.Status = kGood;
    // Only the pointers move, the bytes are not copied; null means the command has no Data-In.
    response.Data = std::move(data);
    response.Sense = std::move(sense);
    return response;
}

SScsiCommandResponse SScsiCommandResponse::CreateError(const CScsiExc& e) {
    SScsiCommandResponse response;
    if (e.GetError() == CScsiExc::ReservationConflict) {  // a status of its own, no sense
        response.Status = kReservationConflict;
        return response;
    }
    // Data stays null, so CScsiDevice counts a failed read as zero bytes.
    response.Status = kCheckCondition;
    response.Sense = e.GetSenseBuffer();
    return response;
}

}  // namespace iscsilib::target
