/*
 * Runs a SCSI command in the session: it requires a logged-in phase, gathers a write's data,
 * executes the command and queues its response. A CLoginExc on the way is answered with a login
 * refusal, while other exceptions pass to the caller.
 */
#include "iscsilib/target/session/ScsiCommandExecCtx.h"

#include "iscsilib/LoginExc.h"
#include "iscsilib/target/session/CommandResponse.h"

namespace iscsilib::target {

CScsiCommandExecCtx::CScsiCommandExecCtx(std::shared_ptr<CScsiCommand> command,
                                         std::shared_ptr<CPhaseHolder> phaseHolder,
                                         std::shared_ptr<CResponseQueue> responseQueue)
    : CExecutionCtxBase(std::move(command), std::move(phaseHolder), std::move(responseQueue)) {}

void CScsiCommandExecCtx::Execute(std::shared_ptr<ICmdSnCounter> counter,
                                  std::shared_ptr<CTargetTransferTagAllocator> tags) {
    try {
        // Checked before the data wait, so a connection that is not logged in gets no R2T
        // either.
        const std::shared_ptr<IPhase> phase = RequirePhase();
        if (const std::shared_ptr<CScsiDataOutTask>& task = m_Command->FindDataTask()) {
            // A write refused here is answered without asking for its data.
            if (m_Command->AcceptDataOut(phase)) {
                // The counter is copied here because the response or the refusal still needs it;
                // tags has no later use and is moved.
                task->WaitAllDataReceived(std::move(tags), m_ResponseQueue, counter);
                // The phase is fetched again because it may have changed during the wait for data.
                m_Command->Execute(RequirePhase());
            }
        } else {
            m_Command->Execute(phase);
        }
    } catch (CLoginExc& e) {
        RefuseLogin(e, std::move(counter));
        // RefuseLogin has already queued the answer, so the normal response must be skipped.
        return;
    }
    m_ResponseQueue->Push(std::make_shared<CCommandResponse>(m_Command, std::move(counter)));
}

std::shared_ptr<IPhase> CScsiCommandExecCtx::RequirePhase() const {
    std::shared_ptr<IPhase> phase = m_PhaseHolder->GetPhase();
    if (!phase) {
        throw CLoginExc("SCSI command on a connection that has not logged in.",
                        CLoginExc::InvalidDuringLogin);
    }
    return phase;
}

}  // namespace iscsilib::target
