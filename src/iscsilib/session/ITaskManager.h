// ITaskManager: what task management functions (RFC 3720, section 10.5) need of a session.
// Called by a task management command as it executes; no call waits. Every task a call aborts
// is never answered. A running task that it aborts keeps a copy of hold until it has stopped
// touching its unit, so the caller answers once the last copy is gone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>

namespace iscsilib::target {

class CIscsiTarget;

class ITaskManager {
public:
    virtual ~ITaskManager() = default;

    // The session's task with this Initiator Task Tag; false when it has been answered already
    // (or is unknown).
    virtual bool AbortTask(unsigned int initiatorTaskTag, const std::shared_ptr<void>& hold) = 0;
    // Every task of this session for the LUN (ABORT TASK SET, CLEAR TASK SET).
    virtual void AbortTaskSet(std::uint64_t lun, const std::shared_ptr<void>& hold) = 0;
    // Every task of every session logged in to the target, for the LUN or, when lun is empty,
    // for all of its LUNs (LOGICAL UNIT RESET, TARGET WARM RESET).
    virtual void ResetUnits(const CIscsiTarget* target,
                            std::optional<std::uint64_t> lun,
                            const std::shared_ptr<void>& hold) = 0;
};

}  // namespace iscsilib::target
