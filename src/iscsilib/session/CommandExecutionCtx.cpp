#include "iscsilib/session/CommandExecutionCtx.h"

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/CommandResponse.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

CCommandExecutionCtx::CCommandExecutionCtx(std::shared_ptr<ICommand> command,
                                           std::shared_ptr<CPhaseHolder> phaseHolder,
                                           std::shared_ptr<CResponseQueue> responseQueue,
                                           ECommandKind kind)
    : CExecutionCtxBase(std::move(command), std::move(phaseHolder), std::move(responseQueue)),
      m_Kind(kind) {}

void CCommandExecutionCtx::Execute(const SExecutionEnv& env) {
    try {
        const std::shared_ptr<IPhase> phase = m_PhaseHolder->GetPhase();
        if (!phase) {
            throw CLoginExc(CLoginExc::InvalidDuringLogin);
        }
        m_Command->Execute(phase);
        auto response = std::make_shared<CCommandResponse>(m_Command, env.counter);
        // The next command of the connection must already see the new phase, so it is
        // installed before the answer can reach the initiator.
        if (std::shared_ptr<IPhase> next = phase->TryGetNextPhase()) {
            m_PhaseHolder->SwitchPhase(std::move(next));
        }
        // Task management answers once the tasks it aborted have stopped, maybe later and
        // from another thread; the queue raises nothing then but its connection's failure.
        std::weak_ptr<CResponseQueue> queue = m_ResponseQueue;
        m_Command->WhenAnswerReady(
            [queue, response = std::move(response), onSent = env.onAnswerSent]() mutable {
                if (const auto alive = queue.lock()) {
                    alive->Push(std::move(response), std::move(onSent));
                }
            });
    } catch (CLoginExc& e) {
        RefuseLogin(e, env.counter);
    } catch (const std::exception& e) {
        exc::RegenTraceExc("Failed to execute iSCSI command.", e);
    }
}

}  // namespace iscsilib::target
