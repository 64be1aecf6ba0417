// CStateDirStore: the host program's IReservationStore, one file per unit in the --state-dir
// directory. A save writes a temporary file, syncs it, renames it over the unit's file and
// syncs the directory, so that a crash at any moment leaves the old state or the new one.
// CheckStates, called once at start, refuses a directory holding a damaged state. Called from
// the server's worker threads; the library makes one call per unit at a time.
#pragma once

#include <optional>
#include <stdexcept>
#include <string>

#include "iscsilib/IReservationStore.h"

namespace iscsihost {

class CStateError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CStateDirStore : public iscsilib::target::IReservationStore {
public:
    // Creates the directory when it does not exist (its parent must). Raises CStateError.
    explicit CStateDirStore(const std::string& directory);

    // Raises CStateError "state file PATH is damaged: REASON" for the first saved state that
    // is not whole; removes temporary files a crash left behind.
    void CheckStates() const;

    std::optional<std::string> Load(const std::string& unit) override;
    void Save(const std::string& unit, const std::string& state) override;

    // The file of a unit: its name made safe for a file name, and a hash that keeps names
    // apart that would otherwise meet.
    std::string PathOf(const std::string& unit) const;

private:
    const std::string m_Directory;
};

}  // namespace iscsihost
