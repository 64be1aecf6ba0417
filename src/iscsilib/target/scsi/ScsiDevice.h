// CScsiDevice: a SCSI direct-access block device for every logical unit of one target.
// (Placeholder until the SCSI emulation lands: every command is answered GOOD without data.)
#pragma once

#include <memory>

#include "iscsilib/support/Array.h"
#include "iscsilib/target/scsi/ScsiCommandResponse.h"
#include "iscsilib/target/server/IscsiTarget.h"

namespace iscsilib::target {

class CScsiDevice {
public:
    explicit CScsiDevice(std::shared_ptr<CIscsiTarget> target) : m_Target(std::move(target)) {}

    SScsiCommandResponse ExecuteScsiCommand(std::shared_ptr<cnt::array_t<char>> cdb,
                                            std::shared_ptr<cnt::array_t<char>> data,
                                            unsigned long lun) {
        (void)cdb;
        (void)data;
        (void)lun;
        return SScsiCommandResponse{};
    }

private:
    std::shared_ptr<CIscsiTarget> m_Target;
};

}  // namespace iscsilib::target
