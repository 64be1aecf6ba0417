/*
 * Keeps one target's table of logical units together with its CHAP settings, access list and
 * reservation store, all guarded by one mutex. Getters hand out copies made under the lock, so a
 * caller never works on the guarded members themselves. Resets and CHAP changes copy what they
 * need under the lock and release it before calling into other objects.
 */
#include "iscsilib/IscsiTarget.h"

#include <vector>

#include "iscsilib/auth/Chap.h"
#include "iscsilib/scsi/AsyncLunAdapter.h"
#include "iscsilib/scsi/Reservations.h"
#include "iscsilib/scsi/UnitAttentions.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

unsigned long CIscsiTarget::AddLunDevice(std::shared_ptr<ILunDevice> device, ELunAccess access) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    // One above the highest number in use, so gaps are not filled: with units 0 and 3 the next is
    // 4.
    const unsigned long lun = m_Luns.empty() ? 0 : m_Luns.rbegin()->first + 1;
    m_Luns.emplace(lun, SLun{std::move(device), access});
    return lun;
}

unsigned long CIscsiTarget::AddLunDevice(std::shared_ptr<IAsyncLunDevice> device,
                                         ELunAccess access) {
    // Takes no lock here: the overload called takes it, and the mutex is not recursive.
    return AddLunDevice(
        std::shared_ptr<ILunDevice>(std::make_shared<CAsyncLunAdapter>(std::move(device))), access);
}

std::shared_ptr<ILunDevice> CIscsiTarget::GetLunDevice(unsigned long lun) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Luns.find(lun);
    if (it == m_Luns.end()) {
        throw exc::CRuntimeExc("No LU found.");
    }
    return it->second.Device;
}

// Unlike GetLunDevice, reports an unknown number with an empty SLun instead of an exception.
CIscsiTarget::SLun CIscsiTarget::FindLun(unsigned long lun) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const auto it = m_Luns.find(lun);
    return it == m_Luns.end() ? SLun{} : it->second;
}

// Without a number every unit is reset; an unknown number resets nothing.
void CIscsiTarget::NoteReset(std::optional<unsigned long> lun) {
    std::vector<std::pair<unsigned long, std::shared_ptr<ILunDevice>>> units;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        for (const auto& entry : m_Luns) {
            if (!lun || entry.first == *lun) {
                units.emplace_back(entry.first, entry.second.Device);
            }
        }
    }
    // A reset releases the reservation of RESERVE (SPC-2 5.5.1); persistent reservations stay.
    for (const auto& unit : units) {
        // Runs unlocked, as ForLun gets this target and any locking method called on it would
        // deadlock. The copied pointers keep the devices alive.
        CUnitAttentions::ForUnit(unit.second)->EstablishForAll(CScsiExc::ResetOccurred);
        CReservations::ForLun(*this, unit.first, unit.second)->Reset();
    }
}

void CIscsiTarget::EnumLuns(std::list<unsigned long>& luns) const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    for (const auto& entry : m_Luns) {
        // Appends in ascending order; entries already in the list stay.
        luns.push_back(entry.first);
    }
}

void CIscsiTarget::SetReservationStore(std::shared_ptr<IReservationStore> store) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ReservationStore = std::move(store);
}

std::shared_ptr<IReservationStore> CIscsiTarget::GetReservationStore() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_ReservationStore;
}

void CIscsiTarget::SetChap(const SChapSettings& chap) {
    chap::CheckSettings(chap);
    chap_check_t check;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        check = m_ChapCheck;
    }
    // Locks for itself and refers to the caller's chap, so it is valid only until SetChap returns.
    const auto apply = [this, &chap] {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Chap = chap;
    };
    // The check reads the other targets' credentials: not under this target's lock.
    if (check) {
        // With a check set, the new settings are stored only if it calls apply.
        check(m_TargetName, chap, apply);
    } else {
        apply();
    }
}

void CIscsiTarget::SetChapCheck(chap_check_t check) {
    // A SetChap that has already copied the previous check still finishes with that one.
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_ChapCheck = std::move(check);
}

SChapSettings CIscsiTarget::GetChap() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Chap;
}

void CIscsiTarget::SetAccessList(const CInitiatorAccessList& list) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_AccessList = list;
}

CInitiatorAccessList CIscsiTarget::GetAccessList() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_AccessList;
}

}  // namespace iscsilib::target
