// CIscsiTarget: an iSCSI target the host exports, with its name and its logical units
// numbered 0, 1, 2, ... in the order the host added them, and who may log in to it: CHAP
// credentials and an initiator access list, both empty (anyone may log in) until the host sets
// them. Units may be added, removed and resized while initiators use the target. Safe to use
// from any thread; the lock is never held while a unit is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/IAsyncLunDevice.h"
#include "iscsilib/ILunDevice.h"
#include "iscsilib/IReservationStore.h"
#include "iscsilib/InitiatorAccessList.h"
#include "iscsilib/IoCounters.h"

namespace iscsilib::target {

class CIscsiTarget : public std::enable_shared_from_this<CIscsiTarget> {
public:
    explicit CIscsiTarget(const std::string& name) : m_TargetName(name) {}
    CIscsiTarget(const CIscsiTarget&) = delete;
    CIscsiTarget& operator=(const CIscsiTarget&) = delete;

    // What initiators may do with a unit. A read-only unit is never written: every command that
    // writes or deallocates is refused before the unit is called, and MODE SENSE reports it as
    // write-protected.
    enum class ELunAccess { ReadWrite, ReadOnly };

    // What INQUIRY reports about a unit. An empty field keeps the default: vendor "QUELM",
    // product "VIRTUAL-DISK", revision "0", and a serial number of 16 hexadecimal digits derived
    // from the target name and the LUN (the same on every run). The designator is the vendor
    // specific part of the T10 vendor ID based designator of VPD page 0x83, after the vendor
    // field; by default the serial number. Printable ASCII only; at most 8, 16, 4, 48 and 48
    // characters (SPC-3 6.4.2, 7.6.3.4, 7.6.10).
    struct SLunIdentity {
        std::string Vendor;
        std::string Product;
        std::string Revision;
        std::string Serial;
        std::string Designator;
    };

    struct SLun {
        std::shared_ptr<ILunDevice> Device;  // empty for a LUN without unit
        ELunAccess Access = ELunAccess::ReadWrite;
        SLunIdentity Identity;
        // Commands to the unit; never empty for a LUN with unit.
        std::shared_ptr<CIoCounters> Counters;
        bool Removing = false;  // RemoveLun was called: no new command reaches the unit
    };

    // One unit as a host may show it.
    struct SLunInfo {
        unsigned long Lun = 0;
        std::shared_ptr<ILunDevice> Device;
        ELunAccess Access = ELunAccess::ReadWrite;
        SLunIdentity Identity;
        SIoCounters Counters;
        bool Removing = false;  // removed, with commands still running
    };

    const std::string& GetTargetName() const { return m_TargetName; }
    // Raises "Invalid iSCSI target name [%1]: %2." for a name RegisterTarget would refuse, so
    // that a host can check its names before it starts anything.
    static void CheckName(const std::string& name);
    // Raises "Invalid logical unit identity: %1." for an identity AddLunDevice would refuse.
    static void CheckIdentity(const SLunIdentity& identity);

    // Stores the unit under the largest LUN in use plus 1 (0 for the first) and returns it.
    // Sessions already logged in that have read the LUN inventory (REPORT LUNS) are told
    // through the unit attention REPORTED LUNS DATA HAS CHANGED (SPC-3 6.21). Raises "Invalid
    // logical unit identity: %1." for an identity INQUIRY cannot carry.
    unsigned long AddLunDevice(std::shared_ptr<ILunDevice> device,
                               ELunAccess access = ELunAccess::ReadWrite,
                               const SLunIdentity& identity = SLunIdentity{});
    // As AddLunDevice, under the given LUN; raises "LUN [%1] is in use." when it is (also by a
    // unit being removed).
    void AddLunDeviceAt(unsigned long lun,
                        std::shared_ptr<ILunDevice> device,
                        ELunAccess access = ELunAccess::ReadWrite,
                        const SLunIdentity& identity = SLunIdentity{});
    // Removes a unit while initiators may be using it: commands already running on it finish,
    // later ones are answered LOGICAL UNIT NOT SUPPORTED, REPORT LUNS leaves it out at once and
    // sessions are told as for AddLunDevice. released, when given, is
    // called once the library calls the unit no more and holds no reference to it: at once on
    // this thread when no command runs on it, else on the thread of the last command. Its LUN
    // number is free for AddLunDevice after that. Raises "No LU found." for a LUN without unit
    // or one being removed.
    void RemoveLun(unsigned long lun, std::function<void()> released = nullptr);
    // Tells every session that the unit's size has changed: the unit reports its new size from
    // now on (GetSize), and each session's next command to it is answered once with the unit
    // attention CAPACITY DATA HAS CHANGED (SBC-3 4.10). Raises "No LU found.".
    void NoteResized(unsigned long lun);
    // The same for an asynchronous unit. GetLunDevice then returns an ILunDevice over it
    // (its Read and Write submit and wait), and the SCSI commands submit to the unit itself.
    unsigned long AddLunDevice(std::shared_ptr<IAsyncLunDevice> device,
                               ELunAccess access = ELunAccess::ReadWrite,
                               const SLunIdentity& identity = SLunIdentity{});
    // Raises "No LU found." for a LUN without unit.
    std::shared_ptr<ILunDevice> GetLunDevice(unsigned long lun) const;
    // The unit and its access; an empty device for a LUN without unit.
    SLun FindLun(unsigned long lun) const;
    // Appends every LUN in ascending order, except those being removed; the list is not
    // cleared.
    void EnumLuns(std::list<unsigned long>& luns) const;
    // Every unit, those being removed too, in ascending order of LUN.
    std::vector<SLunInfo> GetLuns() const;
    // The SCSI layer brackets each command to a unit with these: a unit being removed is gone
    // once the last command on it has ended. BeginCommand returns false for a LUN without
    // unit, or one being removed.
    bool BeginCommand(unsigned long lun, SLun& unit);
    void EndCommand(unsigned long lun);
    // Task management: a reset of one unit, or of every unit (no lun). Every session that
    // uses such a unit then answers its next command to it with a unit attention (SAM-3 5.7.7).
    void NoteReset(std::optional<unsigned long> lun);

    // Logins that follow need CHAP with these credentials (SChapSettings{} turns it off).
    // Raises for settings that cannot be used: see SChapSettings; and, once the target is
    // registered, for a target secret equal to an initiator secret of any target of the server
    // or of its discovery sessions, or the reverse (the message names both).
    void SetChap(const SChapSettings& chap);
    SChapSettings GetChap() const;
    // Logins that follow, and SendTargets, admit only the initiators the list allows.
    void SetAccessList(const CInitiatorAccessList& list);
    CInitiatorAccessList GetAccessList() const;

    // Where persistent reservations with APTPL are kept through a restart; none (the default)
    // keeps nothing. Set before the first login: a unit reads its state once, with the store
    // of the target through which it is first used.
    void SetReservationStore(std::shared_ptr<IReservationStore> store);
    std::shared_ptr<IReservationStore> GetReservationStore() const;

    // Bytes its units gave back through UNMAP and WRITE SAME since the target was created;
    // the SCSI layer counts them, from any event loop or worker.
    void CountUnmappedBytes(std::uint64_t bytes) {
        m_UnmappedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    std::uint64_t GetUnmappedBytes() const {
        return m_UnmappedBytes.load(std::memory_order_relaxed);
    }

private:
    struct SEntry {
        SLun Lun;
        std::atomic<unsigned long> Running{0};  // commands between BeginCommand and EndCommand
        std::function<void()> OnReleased;       // of RemoveLun
    };

    // Tells the sessions of a registered target that its units changed; without m_Mutex held.
    void NoteLunsChanged();
    // Called with m_Mutex held, for a free LUN.
    void Store(unsigned long lun,
               std::shared_ptr<ILunDevice> device,
               ELunAccess access,
               const SLunIdentity& identity);

    friend class CIscsiServerCtx;
    // The server's check of new credentials against its others: it calls apply when they may
    // be used. Empty while the target is not registered.
    using chap_check_t = std::function<void(
        const std::string& name, const SChapSettings& chap, const std::function<void()>& apply)>;
    void SetChapCheck(chap_check_t check);

    mutable std::shared_mutex m_Mutex;
    const std::string m_TargetName;
    chap_check_t m_ChapCheck;                               // guarded by m_Mutex
    std::map<unsigned long, SEntry> m_Luns;                 // guarded by m_Mutex
    SChapSettings m_Chap;                                   // guarded by m_Mutex
    CInitiatorAccessList m_AccessList;                      // guarded by m_Mutex
    std::shared_ptr<IReservationStore> m_ReservationStore;  // guarded by m_Mutex
    // Set while the target is in a server's registry (CTargetsList).
    std::atomic<bool> m_Registered{false};
    friend class CTargetsList;
    std::atomic<std::uint64_t> m_UnmappedBytes{0};
};

}  // namespace iscsilib::target
