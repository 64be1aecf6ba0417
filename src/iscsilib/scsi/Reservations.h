// CReservations: the reservations of one logical unit, shared by every session and every
// target that serves it: the persistent reservation with its registrations (SPC-4 5.13:
// PERSISTENT RESERVE IN and OUT) and the reservation of RESERVE and RELEASE (SPC-2 7.21,
// 7.17, with the compatible handling of SPC-4 5.13.3). CScsiDevice checks every command
// against them (CheckAccess) and hands the reservation commands to them.
//
// With APTPL the registrations and the reservation are handed to the host's IReservationStore
// after every change and read back when the unit is first used after a restart. Safe to call
// from any thread; the lock is held while the store saves (a reservation command waits for
// the previous one to be durable), never while a unit is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "iscsilib/Array.h"
#include "iscsilib/ILunDevice.h"
#include "iscsilib/IReservationStore.h"
#include "iscsilib/scsi/ItNexus.h"
#include "iscsilib/scsi/UnitAttentions.h"

namespace iscsilib::target {

class CIscsiTarget;

class CReservations {
public:
    using Buffer = std::shared_ptr<cnt::array_t<char>>;

    // What a command does, for the tables of commands allowed under each reservation type
    // (SPC-4 5.13.1 and table 63, SBC-3 table 13).
    enum class EAccess {
        Unrestricted,          // INQUIRY, REPORT LUNS, REQUEST SENSE: allowed under any reservation
        Status,                // TEST UNIT READY, READ CAPACITY, PERSISTENT RESERVE IN, REPORT
                               // SUPPORTED OPERATION CODES: allowed under persistent reservations
        Read,                  // reads the medium or the unit's settings
        Write,                 // changes the medium, its cache or the unit's settings
        ReserveRelease,        // RESERVE, RELEASE (6)/(10): their own rules
        PersistentReserveOut,  // its own rules, by service action
    };

    // Persistent reservation types (SPC-4 table 169).
    enum EType : unsigned int {
        WriteExclusive = 1,
        ExclusiveAccess = 3,
        WriteExclusiveRegistrantsOnly = 5,
        ExclusiveAccessRegistrantsOnly = 6,
        WriteExclusiveAllRegistrants = 7,
        ExclusiveAccessAllRegistrants = 8,
    };

    // Registrations kept per unit at most; more are refused with INSUFFICIENT REGISTRATION
    // RESOURCES.
    static constexpr std::size_t kMaxRegistrations = 256;

    // The reservations of a unit: units naming the same storage share them. identity names the
    // unit to the store (IReservationStore::Load); store may be null (nothing persists). The
    // first call for a unit reads its saved state; later calls return the same object.
    static std::shared_ptr<CReservations> ForUnit(const std::shared_ptr<ILunDevice>& unit,
                                                  const std::string& identity,
                                                  std::shared_ptr<IReservationStore> store);

    // The same for LUN lun of target: the unit's identity is its storage key, or
    // "TARGET,lun,N" without one; the store is the target's.
    static std::shared_ptr<CReservations> ForLun(const CIscsiTarget& target,
                                                 unsigned long lun,
                                                 const std::shared_ptr<ILunDevice>& unit);

    CReservations() = default;
    CReservations(const CReservations&) = delete;
    CReservations& operator=(const CReservations&) = delete;

    // Raises CScsiExc(ReservationConflict) when a command of that kind may not run on nexus.
    void CheckAccess(const SItNexus& nexus, EAccess access) const;

    // PERSISTENT RESERVE IN: the parameter data of the service action (not cut to the
    // allocation length).
    Buffer PersistentReserveIn(unsigned int serviceAction) const;
    // PERSISTENT RESERVE OUT with its CDB's service action, scope and type and its parameter
    // list. Returns the nexuses whose tasks a PREEMPT AND ABORT must abort.
    std::vector<SItNexus> PersistentReserveOut(const SItNexus& nexus,
                                               unsigned int serviceAction,
                                               unsigned int scopeAndType,
                                               const char* parameters,
                                               std::size_t length);

    // RESERVE and RELEASE (6)/(10).
    void Reserve(const SItNexus& nexus);
    void Release(const SItNexus& nexus);
    // The nexus ended (logout, connection loss), or the unit was reset: the RESERVE
    // reservation it held is released. Persistent reservations stay.
    void NexusLost(const SItNexus& nexus);
    void Reset();

    // The saved form of the state, and the state read back from it; Parse raises
    // std::runtime_error with the reason for anything that is not a whole state.
    struct SRegistration {
        SItNexus Nexus;
        std::uint64_t Key = 0;
    };
    struct SState {
        std::uint32_t Generation = 0;
        std::vector<SRegistration> Registrations;  // in order of registration
        bool Reserved = false;
        unsigned int Type = 0;
        SItNexus Holder;  // for the all-registrants types every registrant holds it
        bool Aptpl = false;
    };
    static std::string Serialize(const SState& state);
    static SState Parse(const std::string& text);

    // For tests: how the unit's state is now.
    SState GetState() const;

private:
    void Setup(const std::shared_ptr<CUnitAttentions>& attentions,
               const std::string& identity,
               std::shared_ptr<IReservationStore> store);
    // The rest run under m_Mutex.
    int Find(const SState& state, const SItNexus& nexus) const;
    bool IsHolder(const SState& state, const SItNexus& nexus) const;
    // Removes registration i; releases the reservation it held. Unit attentions go into uas.
    void Unregister(SState& state, std::size_t i, std::vector<SItNexus>& released) const;
    // Makes next the state, saving it first when it persists (or persisted).
    void Commit(SState next);
    void UpdateAny();

    mutable std::mutex m_Mutex;
    SState m_State;                                 // guarded by m_Mutex
    std::optional<SItNexus> m_ReserveHolder;        // RESERVE (6)/(10); guarded by m_Mutex
    std::shared_ptr<CUnitAttentions> m_Attentions;  // set once by ForUnit
    std::string m_Identity;
    std::shared_ptr<IReservationStore> m_Store;
    std::atomic<bool> m_Any{false};  // anything registered or reserved: commands are checked
};

}  // namespace iscsilib::target
