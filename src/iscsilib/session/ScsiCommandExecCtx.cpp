#include "iscsilib/session/ScsiCommandExecCtx.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/CommandResponse.h"
#include "iscsilib/connection/FullFeaturePhase.h"

namespace iscsilib::target {

CScsiCommandExecCtx::CScsiCommandExecCtx(std::shared_ptr<CScsiCommand> command,
                                         std::shared_ptr<CPhaseHolder> phaseHolder,
                                         std::shared_ptr<CResponseQueue> responseQueue)
    : CExecutionCtxBase(std::move(command), std::move(phaseHolder), std::move(responseQueue)) {}

void CScsiCommandExecCtx::Execute(const SExecutionEnv& env) {
    try {
        // Checked before the data wait, so a connection that is not logged in gets no R2T
        // either.
        const std::shared_ptr<IPhase> phase = RequirePhase();
        if (IsAborted()) {
            return;
        }
        if (const std::shared_ptr<CScsiDataOutTask>& task = m_Command->FindDataTask()) {
            // A write refused here is answered without asking for its data.
            if (m_Command->AcceptDataOut(phase)) {
                const bool received =
                    task->WaitAllDataReceived(env.tags, m_ResponseQueue, env.counter);
                if (IsAborted()) {
                    return;
                }
                if (received) {
                    m_Command->Execute(RequirePhase());
                } else {
                    m_Command->RefuseDataOut();
                }
            }
        } else {
            m_Command->Execute(phase);
        }
    } catch (CLoginExc& e) {
        RefuseLogin(e, env.counter);
        return;
    }
    auto response = std::make_shared<CCommandResponse>(m_Command, env.counter);
    boost::lock_guard<boost::mutex> lock(m_AbortMutex);
    if (!m_Aborted) {
        m_ResponseQueue->Push(std::move(response), env.onAnswerSent);
    }
}

bool CScsiCommandExecCtx::IsAborted() {
    boost::lock_guard<boost::mutex> lock(m_AbortMutex);
    return m_Aborted;
}

STaskInfo CScsiCommandExecCtx::GetTaskInfo() const {
    STaskInfo info;
    info.attribute = m_Command->GetTaskAttribute();
    info.lun = m_Command->GetLun();
    info.initiatorTaskTag = m_Command->GetInitiatorTaskTag();
    info.dataLength = m_Command->GetExpectedLength();
    info.connection = m_ResponseQueue.get();
    const std::shared_ptr<IPhase> phase = m_PhaseHolder->GetPhase();
    if (const auto* fullFeature = dynamic_cast<const CFullFeaturePhase*>(phase.get())) {
        info.target = fullFeature->GetTarget().get();
    }
    return info;
}

void CScsiCommandExecCtx::Abort() {
    {
        boost::lock_guard<boost::mutex> lock(m_AbortMutex);
        m_Aborted = true;
    }
    if (const std::shared_ptr<CScsiDataOutTask>& task = m_Command->FindDataTask()) {
        task->Abort();
    }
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
