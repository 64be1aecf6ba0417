/*
 * Finds a unit's mode settings through the shared-state lookup, under the storage key it reports.
 */
#include "iscsilib/scsi/ModeSettings.h"

#include "iscsilib/scsi/SharedState.h"

namespace iscsilib::target {

std::shared_ptr<CModeSettings> CModeSettings::ForUnit(const std::shared_ptr<ILunDevice>& unit) {
    return SharedStateFor<CModeSettings>(unit, unit->GetCapabilities().storageKey);
}

}  // namespace iscsilib::target
