/*
 * Keeps a target's numbered logical units, along with its CHAP settings, access list and
 * reservation store, behind one shared mutex. Each command is bracketed by BeginCommand and
 * EndCommand, which count the commands running on a unit. RemoveLun marks the unit so that no
 * further command begins, and erases the entry at once when it is idle; otherwise the EndCommand
 * that brings the count to zero does so. Unit attentions, reservation resets, release callbacks
 * and the CHAP check are called after the lock has been let go.
 */
#include "iscsilib/IscsiTarget.h"

#include <mutex>
#include <shared_mutex>
#include <utility>
#include <vector>

#include "iscsilib/auth/Chap.h"
#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/scsi/AsyncLunAdapter.h"
#include "iscsilib/scsi/Reservations.h"
#include "iscsilib/scsi/UnitAttentions.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {
namespace {

// Text of exactly width bytes passes, and so does empty text.
void CheckText(const std::string& text, std::size_t width, const char* what) {
    if (text.size() > width) {
        throw exc::CRuntimeExc(
            util::str_format("Invalid logical unit identity: %1 [%2] is longer than [%3] bytes.",
                             {what, text, util::str(width)}));
    }
    for (const char c : text) {
        // Bytes from 0x80 up are refused whether char is signed or not: they compare as negative
        // in one case and as above 0x7e in the other.
        if (c < 0x20 || c > 0x7e) {
            throw exc::CRuntimeExc(util::str_format(
                "Invalid logical unit identity: %1 [%2] has a character that is not printable "
                "ASCII.",
                {what, text}));
        }
    }
}

}  // namespace

void CIscsiTarget::CheckIdentity(const SLunIdentity& identity) {
    // 8, 16 and 4 bytes are the widths of these three fields in standard INQUIRY data.
    CheckText(identity.Vendor, 8, "vendor");
    CheckText(identity.Product, 16, "product");
    CheckText(identity.Revision, 4, "revision");
    CheckText(identity.Serial, 48, "serial");
    CheckText(identity.Designator, 48, "designator");
}

void CIscsiTarget::CheckName(const std::string& name) {
    CIscsiName::CheckTargetName(name);
}

unsigned long CIscsiTarget::AddLunDevice(std::shared_ptr<ILunDevice> device,
                                         ELunAccess access,
                                         const SLunIdentity& identity) {
    // Checked before the lock is taken, so a refused identity leaves the units as they were.
    CheckIdentity(identity);
    unsigned long lun = 0;
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        // One past the highest number, so gaps are not filled: with units 0, 1 and 5 the next is
        // 6. A unit being removed counts until its entry is erased.
        lun = m_Luns.empty() ? 0 : m_Luns.rbegin()->first + 1;
        Store(lun, std::move(device), access, identity);
    }
    NoteLunsChanged();
    return lun;
}

void CIscsiTarget::AddLunDeviceAt(unsigned long lun,
                                  std::shared_ptr<ILunDevice> device,
                                  ELunAccess access,
                                  const SLunIdentity& identity) {
    CheckIdentity(identity);
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        // This holds for a unit being removed too: its number is free again only when its last
        // command has ended.
        if (m_Luns.count(lun) != 0) {
            throw exc::CRuntimeExc("LUN [%1] is in use.", lun);
        }
        Store(lun, std::move(device), access, identity);
    }
    NoteLunsChanged();
}

// The caller holds the lock exclusively and has made sure that lun is not in the map, so the
// lookup below creates a fresh entry. The new counters make a reused number start counting from
// zero.
void CIscsiTarget::Store(unsigned long lun,
                         std::shared_ptr<ILunDevice> device,
                         ELunAccess access,
                         const SLunIdentity& identity) {
    SEntry& entry = m_Luns[lun];
    entry.Lun.Device = std::move(device);
    entry.Lun.Access = access;
    entry.Lun.Identity = identity;
    entry.Lun.Counters = std::make_shared<CIoCounters>();
}

void CIscsiTarget::NoteLunsChanged() {
    // Only a registered target has sessions to tell (SPC-4 6.37: REPORTED LUNS DATA HAS
    // CHANGED for every I_T nexus of the target).
    if (!m_Registered.load()) {
        return;
    }
    // Null once no shared pointer owns the target, as during its destruction; then nobody is told.
    if (const auto self = weak_from_this().lock()) {
        CUnitAttentions::ForTarget(self)->EstablishForAll(CScsiExc::ReportedLunsDataHasChanged);
    }
}

void CIscsiTarget::RemoveLun(unsigned long lun, std::function<void()> released) {
    std::shared_ptr<ILunDevice> last;  // let go after the lock, when nothing runs on it
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        const auto it = m_Luns.find(lun);
        // A second removal of the same unit fails like that of an unknown one, so it cannot
        // replace the callback of the first.
        if (it == m_Luns.end() || it->second.Lun.Removing) {
            throw exc::CRuntimeExc("No LU found.");
        }
        it->second.Lun.Removing = true;
        // The exclusive lock keeps BeginCommand and EndCommand out, so the count cannot change
        // between the mark and this test. With two commands running, the entry stays; the second
        // EndCommand erases it and calls released.
        if (it->second.Running.load() != 0) {
            it->second.OnReleased = std::move(released);
        } else {
            last = std::move(it->second.Lun.Device);
            m_Luns.erase(it);
        }
    }
    NoteLunsChanged();
    if (!last) {
        return;  // the last command on the unit releases it
    }
    // Dropped before the callback, so that the host finds the target's reference already gone.
    last.reset();
    if (released) {
        released();
    }
}

void CIscsiTarget::NoteResized(unsigned long lun) {
    std::shared_ptr<ILunDevice> unit;
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        const auto it = m_Luns.find(lun);
        if (it == m_Luns.end() || it->second.Lun.Removing) {
            throw exc::CRuntimeExc("No LU found.");
        }
        // Holding a reference keeps the unit alive for the call below, even if it is removed once
        // the lock is released.
        unit = it->second.Lun.Device;
    }
    // SBC-3 4.10: every nexus that uses the unit, through any target.
    CUnitAttentions::ForUnit(unit)->EstablishForAll(CScsiExc::CapacityDataHasChanged);
}

// Every command of every session passes BeginCommand and EndCommand: they share the lock, so
// that the event loops do not queue on each other. Removing changes only under the exclusive
// lock, and no command begins on a unit once it is set.
bool CIscsiTarget::BeginCommand(unsigned long lun, SLun& unit) {
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    const auto it = m_Luns.find(lun);
    // On false, unit is left untouched and EndCommand must not be called; each true needs exactly
    // one EndCommand.
    if (it == m_Luns.end() || it->second.Lun.Removing) {
        return false;
    }
    // Counted under the same lock as the test of Removing: RemoveLun, which locks exclusively,
    // either sees this command in the count or has set the mark before the test. The mutex gives
    // that order, so the increment can be relaxed.
    it->second.Running.fetch_add(1, std::memory_order_relaxed);
    // The caller's copy has its own reference to the device, so the command can use it without the
    // lock.
    unit = it->second.Lun;
    return true;
}

void CIscsiTarget::EndCommand(unsigned long lun) {
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        const auto it = m_Luns.find(lun);
        // fetch_sub returns the count before the decrement, so 1 means that this was the last
        // command. The decrement comes before the test of Removing because it is due for every
        // command, removal or not.
        if (it == m_Luns.end() || it->second.Running.fetch_sub(1, std::memory_order_acq_rel) != 1 ||
            !it->second.Lun.Removing) {
            return;
        }
    }
    // The last command on a unit being removed: nothing else can take the entry away meanwhile.
    std::function<void()> released;
    std::shared_ptr<ILunDevice> last;
    {
        // Erasing needs the exclusive lock, and a shared lock cannot be upgraded in place, so the
        // entry is looked up and tested again.
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        const auto it = m_Luns.find(lun);
        if (it == m_Luns.end() || it->second.Running.load() != 0) {
            return;
        }
        released = std::move(it->second.OnReleased);
        last = std::move(it->second.Lun.Device);
        m_Luns.erase(it);
    }
    // The command that ended still holds its own reference, which goes before the device's
    // answer leaves it; the host is told once the target's is gone.
    last.reset();
    if (released) {
        released();
    }
}

unsigned long CIscsiTarget::AddLunDevice(std::shared_ptr<IAsyncLunDevice> device,
                                         ELunAccess access,
                                         const SLunIdentity& identity) {
    // The adapter is what gets stored, so GetLunDevice returns the adapter for such a unit and not
    // the object passed in.
    return AddLunDevice(
        std::shared_ptr<ILunDevice>(std::make_shared<CAsyncLunAdapter>(std::move(device))), access,
        identity);
}

std::shared_ptr<ILunDevice> CIscsiTarget::GetLunDevice(unsigned long lun) const {
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    const auto it = m_Luns.find(lun);
    if (it == m_Luns.end()) {
        throw exc::CRuntimeExc("No LU found.");
    }
    // A unit being removed is still returned until its entry is erased.
    return it->second.Lun.Device;
}

CIscsiTarget::SLun CIscsiTarget::FindLun(unsigned long lun) const {
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    const auto it = m_Luns.find(lun);
    // An unknown number gives an empty SLun where GetLunDevice throws. A unit being removed is
    // returned with Removing set, for the caller to check.
    return it == m_Luns.end() ? SLun{} : it->second.Lun;
}

void CIscsiTarget::NoteReset(std::optional<unsigned long> lun) {
    // The units are collected first, so that the lock is not held while attentions are raised and
    // reservations reset; the references keep them alive meanwhile. Without a lun, all units not
    // being removed are reset.
    std::vector<std::pair<unsigned long, std::shared_ptr<ILunDevice>>> units;
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        for (const auto& entry : m_Luns) {
            if ((!lun || entry.first == *lun) && !entry.second.Lun.Removing) {
                units.emplace_back(entry.first, entry.second.Lun.Device);
            }
        }
    }
    // A reset releases the reservation of RESERVE (SPC-2 5.5.1); persistent reservations stay.
    for (const auto& unit : units) {
        CUnitAttentions::ForUnit(unit.second)->EstablishForAll(CScsiExc::ResetOccurred);
        CReservations::ForLun(*this, unit.first, unit.second)->Reset();
    }
}

// Appends to luns without clearing it, and leaves out units being removed.
void CIscsiTarget::EnumLuns(std::list<unsigned long>& luns) const {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    for (const auto& entry : m_Luns) {
        if (!entry.second.Lun.Removing) {
            luns.push_back(entry.first);
        }
    }
}

std::vector<CIscsiTarget::SLunInfo> CIscsiTarget::GetLuns() const {
    std::vector<SLunInfo> luns;
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    for (const auto& [number, entry] : m_Luns) {
        // Units being removed are listed too, marked by the last field. The counters are read now,
        // so the result is a snapshot.
        luns.push_back(SLunInfo{number, entry.Lun.Device, entry.Lun.Access, entry.Lun.Identity,
                                entry.Lun.Counters->Get(), entry.Lun.Removing});
    }
    return luns;
}

void CIscsiTarget::SetReservationStore(std::shared_ptr<IReservationStore> store) {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    m_ReservationStore = std::move(store);
}

std::shared_ptr<IReservationStore> CIscsiTarget::GetReservationStore() const {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    // The caller shares ownership, so the store it got stays valid when SetReservationStore
    // replaces it.
    return m_ReservationStore;
}

void CIscsiTarget::SetChap(const SChapSettings& chap) {
    chap::CheckSettings(chap);
    chap_check_t check;
    {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        // Copied so that it can be called without the lock, and so that a concurrent SetChapCheck
        // cannot replace it during the call.
        check = m_ChapCheck;
    }
    // Holds chap by reference, so a check must call it before returning and must not keep it. It
    // locks m_Mutex itself and would deadlock if called with that lock held.
    const auto apply = [this, &chap] {
        std::lock_guard<std::shared_mutex> lock(m_Mutex);
        m_Chap = chap;
    };
    // The check reads the other targets' credentials: not under this target's lock.
    if (check) {
        // The check decides whether the settings take effect: if it returns or throws without
        // calling apply, the old ones stay.
        check(m_TargetName, chap, apply);
    } else {
        apply();
    }
}

void CIscsiTarget::SetChapCheck(chap_check_t check) {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    // Applies to later SetChap calls; settings already stored are not checked again.
    m_ChapCheck = std::move(check);
}

SChapSettings CIscsiTarget::GetChap() const {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    // Copied under the lock, so a concurrent SetChap is seen whole or not at all.
    return m_Chap;
}

void CIscsiTarget::SetAccessList(const CInitiatorAccessList& list) {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    m_AccessList = list;
}

CInitiatorAccessList CIscsiTarget::GetAccessList() const {
    std::lock_guard<std::shared_mutex> lock(m_Mutex);
    // Returned by value for the same reason as the CHAP settings: the lock ends with this call.
    return m_AccessList;
}

}  // namespace iscsilib::target
