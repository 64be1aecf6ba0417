// CScsiCommandExecCtx: a SCSI command bound to its connection's phase holder and response
// queue. The parser builds it on the receiving thread; a worker waits for the command's write
// data (sending R2Ts through the same queue), runs it through the current phase and queues its
// Data-In and SCSI Response PDUs, unless the command was aborted. It never changes the phase.
#pragma once

#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/session/ExecutionCtxBase.h"
#include "iscsilib/session/ScsiCommand.h"

namespace iscsilib::target {

class CScsiCommandExecCtx : public CExecutionCtxBase<CScsiCommand> {
public:
    CScsiCommandExecCtx(std::shared_ptr<CScsiCommand> command,
                        std::shared_ptr<CPhaseHolder> phaseHolder,
                        std::shared_ptr<CResponseQueue> responseQueue);

    // A connection without a phase, or in its login phase, refuses the command with a Login
    // Response of status InvalidDuringLogin before any R2T, and closes; a write whose transfer
    // the phase refuses is answered with the phase's status and sense, without any R2T. Other
    // errors (the data wait's connection failure, the phase's refusal, the answer) leave
    // unchanged.
    void Execute(const SExecutionEnv& env) override;
    ECommandKind GetKind() const override { return ECommandKind::Scsi; }
    STaskInfo GetTaskInfo() const override;
    // Ends a wait for write data at once; the answer, if not queued yet, never is.
    void Abort() override;

private:
    std::shared_ptr<IPhase> RequirePhase() const;
    bool IsAborted();

    boost::mutex m_AbortMutex;  // queueing the answer and aborting are one step to each other
    bool m_Aborted = false;     // guarded by m_AbortMutex
};

}  // namespace iscsilib::target
