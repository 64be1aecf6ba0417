// CIscsiTarget: an iSCSI target the host exports, with its name and its logical units
// numbered 0, 1, 2, ... in the order the host added them, and who may log in to it: CHAP
// credentials and an initiator access list, both empty (anyone may log in) until the host sets
// them. Safe to use from any thread; the lock is never held while a unit is called.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/IAsyncLunDevice.h"
#include "iscsilib/ILunDevice.h"
#include "iscsilib/IReservationStore.h"
#include "iscsilib/InitiatorAccessList.h"

namespace iscsilib::target {

class CIscsiTarget {
public:
    explicit CIscsiTarget(const std::string& name) : m_TargetName(name) {}
    CIscsiTarget(const CIscsiTarget&) = delete;
    CIscsiTarget& operator=(const CIscsiTarget&) = delete;

    // What initiators may do with a unit. A read-only unit is never written: every command that
    // writes or deallocates is refused before the unit is called, and MODE SENSE reports it as
    // write-protected.
    enum class ELunAccess { ReadWrite, ReadOnly };

    struct SLun {
        std::shared_ptr<ILunDevice> Device;  // empty for a LUN without unit
        ELunAccess Access = ELunAccess::ReadWrite;
    };

    const std::string& GetTargetName() const { return m_TargetName; }

    // Stores the unit under the largest LUN in use plus 1 (0 for the first) and returns it.
    unsigned long AddLunDevice(std::shared_ptr<ILunDevice> device,
                               ELunAccess access = ELunAccess::ReadWrite);
    // The same for an asynchronous unit. GetLunDevice then returns an ILunDevice over it
    // (its Read and Write submit and wait), and the SCSI commands submit to the unit itself.
    unsigned long AddLunDevice(std::shared_ptr<IAsyncLunDevice> device,
                               ELunAccess access = ELunAccess::ReadWrite);
    // Raises "No LU found." for a LUN without unit.
    std::shared_ptr<ILunDevice> GetLunDevice(unsigned long lun) const;
    // The unit and its access; an empty device for a LUN without unit.
    SLun FindLun(unsigned long lun) const;
    // Appends every LUN in ascending order; the list is not cleared.
    void EnumLuns(std::list<unsigned long>& luns) const;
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
    // the SCSI layer counts them, from any session thread.
    void CountUnmappedBytes(std::uint64_t bytes) {
        m_UnmappedBytes.fetch_add(bytes, std::memory_order_relaxed);
    }
    std::uint64_t GetUnmappedBytes() const {
        return m_UnmappedBytes.load(std::memory_order_relaxed);
    }

private:
    friend class CIscsiServerCtx;
    // The server's check of new credentials against its others: it calls apply when they may
    // be used. Empty while the target is not registered.
    using chap_check_t = std::function<void(
        const std::string& name, const SChapSettings& chap, const std::function<void()>& apply)>;
    void SetChapCheck(chap_check_t check);

    mutable std::mutex m_Mutex;
    const std::string m_TargetName;
    chap_check_t m_ChapCheck;                               // guarded by m_Mutex
    std::map<unsigned long, SLun> m_Luns;                   // guarded by m_Mutex
    SChapSettings m_Chap;                                   // guarded by m_Mutex
    CInitiatorAccessList m_AccessList;                      // guarded by m_Mutex
    std::shared_ptr<IReservationStore> m_ReservationStore;  // guarded by m_Mutex
    std::atomic<std::uint64_t> m_UnmappedBytes{0};
};

}  // namespace iscsilib::target
