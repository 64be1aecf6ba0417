// CCommandExecutionCtx: a protocol command (Login, Logout, NOP-Out, Text, task management,
// unknown request) bound to its connection's phase holder and response queue. The parser builds
// it on the connection's loop; the session executes it against the current phase, installs the
// phase that the phase offers next, and only then queues the answer (task management: once the
// tasks it aborted have stopped).
#pragma once

#include <memory>

#include "iscsilib/connection/ICommand.h"
#include "iscsilib/session/ExecutionCtxBase.h"

namespace iscsilib::target {

class CCommandExecutionCtx : public CExecutionCtxBase<ICommand> {
public:
    CCommandExecutionCtx(std::shared_ptr<ICommand> command,
                         std::shared_ptr<CPhaseHolder> phaseHolder,
                         std::shared_ptr<CResponseQueue> responseQueue,
                         ECommandKind kind = ECommandKind::Protocol);

    ECommandKind GetKind() const override { return m_Kind; }

    // A CLoginExc (the login phase's refusals, InvalidDuringLogin on a connection without a
    // phase) is answered with a Login Response of its status, after which the connection
    // closes; the session goes on. Every other failure (of the command, its phase change or its
    // answer) leaves with the trace line "Failed to execute iSCSI command." added. The tag
    // allocator is not used.
    void Execute(const SExecutionEnv& env) override;

private:
    const ECommandKind m_Kind;
};

}  // namespace iscsilib::target
