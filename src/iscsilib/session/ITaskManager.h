// ITaskManager: what task management functions (RFC 3720, section 10.5) need of a session.
// Called on the session thread by a task management command. Each operation returns only once
// every task it aborted has stopped touching its unit; aborted tasks are never answered.
#pragma once

#include <cstdint>
#include <optional>

namespace iscsilib::target {

class CIscsiTarget;

class ITaskManager {
public:
    virtual ~ITaskManager() = default;

    // The session's task with this Initiator Task Tag; false when it has finished or is unknown.
    virtual bool AbortTask(unsigned int initiatorTaskTag) = 0;
    // Every task of this session for the LUN (ABORT TASK SET, CLEAR TASK SET).
    virtual void AbortTaskSet(std::uint64_t lun) = 0;
    // Every task of every session logged in to the target, for the LUN or, when lun is empty,
    // for all of its LUNs (LOGICAL UNIT RESET, TARGET WARM RESET).
    virtual void ResetUnits(const CIscsiTarget* target, std::optional<std::uint64_t> lun) = 0;
};

}  // namespace iscsilib::target
