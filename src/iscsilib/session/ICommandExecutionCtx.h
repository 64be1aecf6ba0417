// ICommandExecutionCtx: one received command bound to the connection it came from. The parser
// builds it on the receiving thread and pushes it into the session. The session runs protocol
// commands on its own thread and SCSI commands on the server's workers, calling Execute once;
// or it calls Terminate once when the session fails (then under the session lock).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>

#include "iscsilib/connection/TargetTransferTagAllocator.h"
#include "iscsilib/session/ICmdSnCounter.h"

namespace iscsilib::target {

class CIscsiTarget;

// How the session schedules a command.
enum class ECommandKind {
    Protocol,        // Login, Text, NOP-Out, unknown requests: on the session thread, in order
    Logout,          // as Protocol, once the connection's SCSI commands have completed
    TaskManagement,  // as Protocol; the command works through the session's task manager
    Scsi,            // on a worker, following its task attribute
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
};

class ICommandExecutionCtx {
public:
    virtual ~ICommandExecutionCtx() = default;

    virtual unsigned int GetCmdSn() const = 0;
    virtual bool IsImmediate() const = 0;
    virtual ECommandKind GetKind() const = 0;
    // For SCSI commands; called on the session thread before Execute.
    virtual STaskInfo GetTaskInfo() const = 0;
    // Runs the command against the connection's phase and queues its response. Throws on any
    // failure that ends the session.
    virtual void Execute(const SExecutionEnv& env) = 0;
    // Any thread, at most once, before or while Execute runs: Execute then returns as soon as
    // it can (a wait for write data ends at once) and queues no response.
    virtual void Abort() = 0;
    // Fails the command's connection; nothing is executed or answered.
    virtual void Terminate(std::exception& e) = 0;
};

}  // namespace iscsilib::target
