// ICommandExecutionCtx: one received command bound to the connection it came from. The parser
// builds it on the receiving thread and pushes it into the session; the session thread calls
// Execute once, or Terminate once when the session fails (then under the session lock).
#pragma once

#include <exception>
#include <memory>

#include "iscsilib/target/common/TargetTransferTagAllocator.h"
#include "iscsilib/target/session/ICmdSnCounter.h"

namespace iscsilib::target {

class ICommandExecutionCtx {
public:
    virtual ~ICommandExecutionCtx() = default;

    virtual unsigned int GetCmdSn() const = 0;
    virtual bool IsImmediate() const = 0;
    // Runs the command against the connection's phase and queues its response. Throws on any
    // failure that ends the session.
    virtual void Execute(std::shared_ptr<ICmdSnCounter> counter,
                         std::shared_ptr<CTargetTransferTagAllocator> tags) = 0;
    // Fails the command's connection; nothing is executed or answered.
    virtual void Terminate(std::exception& e) = 0;
};

}  // namespace iscsilib::target
