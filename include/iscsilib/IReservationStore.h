// IReservationStore: where the host keeps the persistent reservations of its units that an
// initiator asked to persist through power loss (APTPL), so that they survive a restart. The
// library hands over the whole state of one unit as text and reads it back the first time the
// unit is used after a restart; a target without a store persists nothing and says so (REPORT
// CAPABILITIES clears PTPL_C). Called from the server's worker threads, one call per unit at a
// time; implementations must be safe for calls for different units at once.
#pragma once

#include <optional>
#include <string>

namespace iscsilib::target {

class IReservationStore {
public:
    virtual ~IReservationStore() = default;

    // The state last saved for the unit, or empty when none was. unit names the unit: its
    // storage key (SLunCapabilities::storageKey), or "TARGET,lun,N" for a unit without one.
    // Throws when the saved state cannot be read; the unit then starts without reservations.
    virtual std::optional<std::string> Load(const std::string& unit) = 0;
    // Replaces the unit's state and returns once it is on stable storage; a failure must leave
    // the previous state whole (write a new file, sync it, rename it over the old one). Throws
    // on failure: the command that changed the state then fails, and the change is undone.
    virtual void Save(const std::string& unit, const std::string& state) = 0;
};

// Raises std::runtime_error with the reason when state is not a whole state Save was given
// (truncated, altered, or from something else). Hosts check their saved states with it at
// start.
void CheckReservationState(const std::string& state);

}  // namespace iscsilib::target
