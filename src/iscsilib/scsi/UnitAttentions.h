// CUnitAttentions: the unit attention conditions (SAM-5 5.14, SPC-4 5.2) waiting for each I_T
// nexus of one logical unit, or of one target. One object per unit and one per target, shared
// by every session and every target that serves it:
//
//     CUnitAttentions::ForUnit(unit)->EstablishForAll(CScsiExc::CapacityDataHasChanged);
//     CUnitAttentions::ForTarget(target)->EstablishForAll(CScsiExc::ReportedLunsDataHasChanged);
//     CUnitAttentions::ForUnit(unit)->Establish(nexus, CScsiExc::RegistrationsPreempted);
//
// CScsiDevice attaches every nexus it serves (at the session's start and on its first command
// to a unit), reports and clears one condition per command (the unit's first, then the
// target's) with CHECK CONDITION and the condition's sense, and detaches when the session
// ends. INQUIRY and REPORT LUNS neither report nor clear a condition; REPORT LUNS clears
// REPORTED LUNS DATA HAS CHANGED; REQUEST SENSE returns the oldest as its sense data and clears
// it. A condition of a kind already waiting for a nexus is not queued twice.
//
// Conditions for a nexus that is not attached (a registration preempted while its session is
// gone) wait for the nexus to come back; a bounded number of such nexuses is kept. Safe to call
// from any thread; never calls out while its lock is held.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "iscsilib/ILunDevice.h"
#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/ItNexus.h"

namespace iscsilib::target {

class CIscsiTarget;

class CUnitAttentions {
public:
    using ECondition = CScsiExc::EScsiError;  // a kind whose sense key is UNIT ATTENTION

    // Conditions waiting for one nexus at most; more are dropped (SAM-5 5.14: a unit may
    // queue a limited number).
    static constexpr std::size_t kMaxPerNexus = 16;
    // Detached nexuses kept with waiting conditions at most; the oldest is dropped first.
    static constexpr std::size_t kMaxDetached = 256;

    CUnitAttentions() = default;
    CUnitAttentions(const CUnitAttentions&) = delete;
    CUnitAttentions& operator=(const CUnitAttentions&) = delete;

    // The conditions of a logical unit (units naming the same storage share them), or of a
    // target (reported on every LUN of it).
    static std::shared_ptr<CUnitAttentions> ForUnit(const std::shared_ptr<ILunDevice>& unit);
    static std::shared_ptr<CUnitAttentions> ForTarget(const std::shared_ptr<CIscsiTarget>& target);

    // A nexus is attached from its session's start to its end; conditions established for
    // every nexus reach the attached ones. Attach counts, Detach undoes one Attach.
    void Attach(const SItNexus& nexus);
    void Detach(const SItNexus& nexus);

    // One nexus, attached or not.
    void Establish(const SItNexus& nexus, ECondition condition);
    // Every attached nexus, but except when given.
    void EstablishForAll(ECondition condition, const SItNexus* except = nullptr);

    // The oldest condition of the nexus, removed; empty when none waits.
    std::optional<ECondition> Take(const SItNexus& nexus);
    std::optional<ECondition> Peek(const SItNexus& nexus) const;
    // Removes a condition of that kind, if one waits (REPORT LUNS and 3F/0E).
    void Clear(const SItNexus& nexus, ECondition condition);

private:
    struct SNexus {
        unsigned int Attached = 0;
        std::uint64_t DetachedAt = 0;  // order of detaching, for dropping the oldest
        std::deque<ECondition> Waiting;
    };
    void Add(SNexus& entry, ECondition condition);
    void DropDetachedBeyondLimit();

    mutable std::mutex m_Mutex;
    std::map<std::string, SNexus> m_Nexuses;  // by SItNexus::Key; guarded by m_Mutex
    std::uint64_t m_Detaches = 0;             // guarded by m_Mutex
};

}  // namespace iscsilib::target
