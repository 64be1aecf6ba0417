#include "iscsilib/session/ScsiCommandExecCtx.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/CommandResponse.h"
#include "iscsilib/connection/FullFeaturePhase.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/WorkerPool.h"

namespace iscsilib::target {

CScsiCommandExecCtx::CScsiCommandExecCtx(std::shared_ptr<CScsiCommand> command,
                                         std::shared_ptr<CPhaseHolder> phaseHolder,
                                         std::shared_ptr<CResponseQueue> responseQueue,
                                         std::weak_ptr<synch::event_loop_t> loop)
    : CExecutionCtxBase(std::move(command), std::move(phaseHolder), std::move(responseQueue)),
      m_Loop(std::move(loop)),
      m_HasLoop(!m_Loop.expired()) {}

void CScsiCommandExecCtx::Execute(const SExecutionEnv& env) {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Env = env;
    }
    std::shared_ptr<IPhase> phase;
    try {
        // Checked before the data is asked for, so a connection that is not logged in gets no
        // R2T either.
        phase = RequirePhase();
    } catch (CLoginExc& e) {
        RefuseLogin(e, env.counter);
        Finish(std::nullopt, false, nullptr);  // answered by the refusal
        return;
    }
    m_Phase = phase;
    const std::shared_ptr<CScsiDataOutTask>& task = m_Command->FindDataTask();
    if (!task) {
        RunUnit();
        return;
    }
    // A write refused here is answered without asking for its data, once the unsolicited
    // Data-Out announced for it have arrived.
    const bool accepted = m_Command->AcceptDataOut(phase);
    bool aborted = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        aborted = m_Aborted;
        m_State = aborted ? EState::Done : EState::DataWait;
    }
    if (aborted) {
        Finish(std::nullopt, false, nullptr);
        return;
    }
    if (!accepted) {
        std::weak_ptr<CScsiCommandExecCtx> weak = weak_from_this();
        task->AwaitUnsolicited([weak](CScsiDataOutTask::EDataEnd end) {
            if (const auto self = weak.lock()) {
                if (end == CScsiDataOutTask::EDataEnd::Closed) {
                    self->OnDataEnd(end);
                } else {
                    self->Finish(std::nullopt, true, nullptr);
                }
            }
        });
        return;
    }
    std::weak_ptr<CScsiCommandExecCtx> weak = weak_from_this();
    task->Start(env.tags, m_ResponseQueue, env.counter, [weak](CScsiDataOutTask::EDataEnd end) {
        if (const auto self = weak.lock()) {
            self->OnDataEnd(end);
        }
    });
}

void CScsiCommandExecCtx::OnDataEnd(CScsiDataOutTask::EDataEnd end) {
    switch (end) {
        case CScsiDataOutTask::EDataEnd::Complete:
            RunUnit();
            return;
        case CScsiDataOutTask::EDataEnd::Refused:
            m_Command->RefuseDataOut();
            Finish(std::nullopt, true, nullptr);
            return;
        case CScsiDataOutTask::EDataEnd::Closed:
            Finish(std::nullopt, false,
                   std::make_exception_ptr(
                       exc::CRuntimeExc("Connection closed while task [%1] waited for write data.",
                                        m_Command->GetInitiatorTaskTag())));
            return;
    }
}

void CScsiCommandExecCtx::RunUnit() {
    std::shared_ptr<CWorkerPool> workers;
    bool stop = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        stop = m_Aborted || m_State == EState::Done;
        m_State = stop ? EState::Done : EState::InUnit;
        workers = m_Env.workers;
    }
    if (stop) {
        Finish(std::nullopt, false, nullptr);
        return;
    }
    const auto self = shared_from_this();
    // An asynchronous unit takes block I/O without a thread: its completion comes back through
    // Complete (bounded by the unit's completion timeout), and an abort meanwhile is answered
    // once it has come.
    // Later steps of such a command (the write of a COMPARE AND WRITE after its read) run on
    // the loop too, and an abort meanwhile stops them there. Always posted, also from the loop
    // itself: a step may be let go inside a unit's completion, and must not call the unit
    // from there.
    auto resume = [self](std::function<void(bool)> step) {
        auto run = [self, step = std::move(step)] {
            bool aborted = false;
            {
                boost::lock_guard<boost::mutex> lock(self->m_Mutex);
                aborted = self->m_Aborted;
            }
            step(!aborted);
        };
        if (const std::shared_ptr<synch::event_loop_t> loop = self->m_Loop.lock()) {
            loop->Post(std::move(run));
        } else {
            run();  // no loop (any more): the server is gone, or the command runs alone
        }
    };
    try {
        if (m_Command->StartOnPhase(
                m_Phase,
                [self](CScsiCommand::SResult result) { self->Complete(std::move(result)); },
                std::move(resume))) {
            return;
        }
    } catch (CLoginExc& e) {
        RefuseLogin(e, m_Env.counter);
        Finish(std::nullopt, false, nullptr);
        return;
    } catch (...) {
        Fail(std::current_exception());
        return;
    }
    auto run = [self] {
        try {
            self->Complete(self->m_Command->RunOnPhase(self->m_Phase));
        } catch (CLoginExc& e) {
            // A SCSI command of a connection still logging in: refused, as a protocol command
            // would be, and the connection closes once the refusal has left.
            self->RefuseLogin(e, self->m_Env.counter);
            self->OnLoop([self] { self->Finish(std::nullopt, false, nullptr); });
        } catch (...) {
            self->Fail(std::current_exception());
        }
    };
    if (workers && m_Phase->MayBlock(m_Command->GetLun())) {
        workers->Post(std::move(run));
    } else {
        run();  // a unit that never blocks runs to completion here, on the loop
    }
}

void CScsiCommandExecCtx::Complete(CScsiCommand::SResult result) {
    OnLoop([self = shared_from_this(), result = std::move(result)] {
        self->Finish(result, false, nullptr);
    });
}

void CScsiCommandExecCtx::Fail(std::exception_ptr failure) {
    OnLoop([self = shared_from_this(), failure] { self->Finish(std::nullopt, false, failure); });
}

void CScsiCommandExecCtx::OnLoop(std::function<void()> job) {
    const std::shared_ptr<synch::event_loop_t> loop = m_Loop.lock();
    if (!loop || loop->IsCurrent()) {
        job();  // no loop (any more): the server is gone, or the command runs alone
    } else {
        loop->Post(std::move(job));
    }
}

void CScsiCommandExecCtx::Finish(std::optional<CScsiCommand::SResult> result,
                                 bool built,
                                 std::exception_ptr failure) {
    SExecutionEnv env;
    bool answer = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_State == EState::Done && !m_Env.completed) {
            return;  // finished already
        }
        m_State = EState::Done;
        // The answer is decided here, in one step with the abort: from now on Abort says the
        // command has completed, and the answer is queued; before, Abort suppresses it.
        answer = !failure && !m_Aborted && (result || built);
        m_Answered = answer;
        env = std::move(m_Env);
        m_Env = SExecutionEnv{};
    }
    if (answer) {
        try {
            if (result) {
                m_Command->BuildAnswer(*result);
            }
            m_ResponseQueue->Push(std::make_shared<CCommandResponse>(m_Command, env.counter),
                                  std::move(env.onAnswerSent));
        } catch (...) {
            failure = std::current_exception();
        }
    }
    env.onAnswerSent = nullptr;  // an answer not sent lets its reservation go here
    if (env.completed) {
        env.completed(failure);
    }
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

bool CScsiCommandExecCtx::Abort() {
    bool finishNow = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Answered) {
            return false;
        }
        if (m_Aborted) {
            return true;
        }
        m_Aborted = true;
        finishNow = m_State == EState::DataWait;
    }
    if (const std::shared_ptr<CScsiDataOutTask>& task = m_Command->FindDataTask()) {
        task->Abort();  // its Data-Out is dropped from now on
    }
    if (finishNow) {
        // Never inside the caller, which may hold the session lock.
        auto finish = [self = shared_from_this()] { self->Finish(std::nullopt, false, nullptr); };
        if (const auto loop = m_Loop.lock()) {
            loop->Post(std::move(finish));
        } else {
            synch::thread_t([finish] { finish(); }, "iSCSI abort").Detach();
        }
    }
    return true;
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
