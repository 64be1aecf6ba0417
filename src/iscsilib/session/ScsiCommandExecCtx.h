// CScsiCommandExecCtx: a SCSI command bound to its connection's phase holder, response queue and
// event loop. The parser builds it on the loop; the session starts it (Execute) when its turn
// comes. A write first asks for its data (R2Ts through the same queue) and holds no thread
// while it waits: the loop runs it on when its last byte is in. The CDB then runs on the loop
// when the unit says it never blocks, else on a worker. The result comes back through
// Complete, the one entry point for a command's result from any thread (a worker, an
// asynchronous unit's callback thread): it posts to the connection's loop, where the answer is
// built and queued unless the command was aborted, and the session is told it has finished.
// It never changes the phase.
#pragma once

#include <exception>
#include <memory>
#include <optional>

#include <boost/thread/mutex.hpp>

#include "iscsilib/session/ExecutionCtxBase.h"
#include "iscsilib/session/ScsiCommand.h"
#include "iscsilib/support/EventLoop.h"

namespace iscsilib::target {

class CScsiCommandExecCtx : public CExecutionCtxBase<CScsiCommand>,
                            public std::enable_shared_from_this<CScsiCommandExecCtx> {
public:
    // loop: the connection's, held weakly (the server owns its loops); without one, results
    // are handled on the thread that delivers them (tests of the command alone).
    CScsiCommandExecCtx(std::shared_ptr<CScsiCommand> command,
                        std::shared_ptr<CPhaseHolder> phaseHolder,
                        std::shared_ptr<CResponseQueue> responseQueue,
                        std::weak_ptr<synch::event_loop_t> loop = {});

    // Starts the command and returns. A connection without a phase, or in its login phase,
    // refuses the command with a Login Response of status InvalidDuringLogin before any R2T,
    // and closes; a write whose transfer the phase refuses is answered with the phase's status
    // and sense, without any R2T. env.completed reports the end: a connection that closes
    // while the write waits for its data, or a failure of the phase, is reported as the
    // failure that ends the session.
    void Execute(const SExecutionEnv& env) override;
    ECommandKind GetKind() const override { return ECommandKind::Scsi; }
    STaskInfo GetTaskInfo() const override;
    // A wait for write data ends at once; a result still to come is dropped. False once the
    // answer is queued (see ICommandExecutionCtx).
    bool Abort() override;

    // Any thread, once per started command: the result of its CDB, or the failure that stopped
    // it. Posts to the connection's loop and returns at once (on the loop itself it goes on
    // there and then).
    void Complete(CScsiCommand::SResult result);
    void Fail(std::exception_ptr failure);

private:
    enum class EState { Idle, DataWait, InUnit, Done };

    void OnDataEnd(CScsiDataOutTask::EDataEnd end);
    // Runs the CDB, on the loop or on a worker.
    void RunUnit();
    // On the loop: the command has finished; the answer (of result, or already built when
    // built is set) is queued unless it was aborted, and the session is told.
    void Finish(std::optional<CScsiCommand::SResult> result,
                bool built,
                std::exception_ptr failure);
    void OnLoop(std::function<void()> job);
    std::shared_ptr<IPhase> RequirePhase() const;

    const std::weak_ptr<synch::event_loop_t> m_Loop;
    const bool m_HasLoop;
    boost::mutex m_Mutex;           // the abort decision and the answer decision are one step apart
    bool m_Aborted = false;         // guarded by m_Mutex
    bool m_Answered = false;        // guarded by m_Mutex; the answer is being queued
    EState m_State = EState::Idle;  // guarded by m_Mutex
    SExecutionEnv m_Env;            // guarded by m_Mutex; set by Execute, let go by Finish
    std::shared_ptr<IPhase> m_Phase;  // set by Execute
};

}  // namespace iscsilib::target
