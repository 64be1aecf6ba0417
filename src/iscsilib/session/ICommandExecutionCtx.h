// ICommandExecutionCtx: one received command bound to the connection it came from. The parser
// builds it on the connection's loop and pushes it into the session. The session calls Execute
// once, when the command's turn has come, from whichever thread made that turn come (the
// connection's loop, in practice); or it calls Terminate once when the session fails (then
// under the session lock). Protocol commands have finished when Execute returns. A SCSI
// command only starts in Execute: it reports its end through SExecutionEnv::completed.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/TargetTransferTagAllocator.h"

namespace iscsilib::target {

class CIscsiTarget;
class CWorkerPool;

// How the session schedules a command.
enum class ECommandKind {
    Protocol,        // Login, Text, NOP-Out, unknown requests: one at a time, in order
    Logout,          // as Protocol, once the connection's SCSI commands have completed
    TaskManagement,  // as Protocol; the command works through the session's task manager
    Scsi,            // started following its task attribute; ends asynchronously
};

// SCSI task attribute, byte 1 bits 0-2 of the SCSI Command PDU (RFC 3720, section 10.3.1).
enum class ETaskAttribute : unsigned char {
    Untagged = 0,
    Simple = 1,
    Ordered = 2,
    HeadOfQueue = 3,
    Aca = 4,
};

// What the session knows of a SCSI command before it runs.
struct STaskInfo {
    ETaskAttribute attribute = ETaskAttribute::Simple;
    std::uint64_t lun = 0;
    unsigned int initiatorTaskTag = 0;
    std::uint64_t dataLength = 0;          // the Expected Data Transfer Length
    const CIscsiTarget* target = nullptr;  // the target the connection is logged in to
    const void* connection = nullptr;      // the connection it came on; compared, never followed
};

// What Execute needs of the session.
struct SExecutionEnv {
    std::shared_ptr<ICmdSnCounter> counter;
    std::shared_ptr<CTargetTransferTagAllocator> tags;
    // Given to the response queue with the command's answer: runs when the answer has left
    // the connection's outgoing queue. Empty for immediate commands.
    std::function<void()> onAnswerSent;
    // SCSI commands: where a command whose unit may block runs.
    std::shared_ptr<CWorkerPool> workers;
    // SCSI commands: called exactly once, from any thread, once the command has finished
    // (answered, refused or aborted): with an empty pointer, or with the failure that ends
    // the session. Never called while the caller of Execute holds the session lock.
    std::function<void(std::exception_ptr)> completed;
};

class ICommandExecutionCtx {
public:
    virtual ~ICommandExecutionCtx() = default;

    virtual unsigned int GetCmdSn() const = 0;
    virtual bool IsImmediate() const = 0;
    virtual ECommandKind GetKind() const = 0;
    // For SCSI commands; called before Execute.
    virtual STaskInfo GetTaskInfo() const = 0;
    // Runs (a SCSI command: starts) the command against the connection's phase; its response
    // is queued when it is ready. Throws on any failure that ends the session.
    virtual void Execute(const SExecutionEnv& env) = 0;
    // Any thread, before or while the command runs. True when the command's response has not
    // been queued and now never will be (a wait for write data ends at once, a unit's result
    // is dropped); false when the response was queued already: the command has completed, as
    // far as the initiator can tell. The decision and the suppression are one step.
    virtual bool Abort() = 0;
    // Fails the command's connection; nothing is executed or answered.
    virtual void Terminate(std::exception& e) = 0;
};

}  // namespace iscsilib::target
