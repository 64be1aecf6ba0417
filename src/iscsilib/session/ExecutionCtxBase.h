// CExecutionCtxBase: what the two execution contexts share: the command, the connection's
// phase holder and response queue, how a refused login is answered, and how a failed session
// ends the connection.
#pragma once

#include <exception>
#include <memory>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/LoginRefusal.h"
#include "iscsilib/connection/PhaseHolder.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/session/ICommandExecutionCtx.h"

namespace iscsilib::target {

template <class TCommand>
class CExecutionCtxBase : public ICommandExecutionCtx {
public:
    CExecutionCtxBase(std::shared_ptr<TCommand> command,
                      std::shared_ptr<CPhaseHolder> phaseHolder,
                      std::shared_ptr<CResponseQueue> responseQueue)
        : m_Command(std::move(command)),
          m_PhaseHolder(std::move(phaseHolder)),
          m_ResponseQueue(std::move(responseQueue)) {}

    unsigned int GetCmdSn() const override { return m_Command->GetCmdSn(); }
    bool IsImmediate() const override { return m_Command->IsImmediate(); }
    STaskInfo GetTaskInfo() const override { return STaskInfo{}; }
    bool Abort() override { return true; }
    void Terminate(std::exception& e) override { m_ResponseQueue->Terminate(e); }

protected:
    // A login failure is answered, not fatal to the session: the Login Response carries its
    // status and the connection closes once it is sent (RFC 3720, section 10.13.5). The failure
    // is recorded when the response leaves the queue, before the initiator can see it, so the
    // connection ends with this reason and not with the initiator's reaction to it.
    void RefuseLogin(const CLoginExc& e, std::shared_ptr<ICmdSnCounter> counter) {
        const std::shared_ptr<exc::exc_base_t> failure = e.Clone();
        const std::weak_ptr<CResponseQueue> queue = m_ResponseQueue;  // no cycle through itself
        m_ResponseQueue->Push(std::make_shared<CLoginRefusal>(m_Command->GetRequestPdu(),
                                                              e.GetStatus(), std::move(counter)),
                              [queue, failure] {
                                  if (const auto alive = queue.lock()) {
                                      alive->Terminate(*failure);
                                  }
                              });
    }

    const std::shared_ptr<TCommand> m_Command;
    const std::shared_ptr<CPhaseHolder> m_PhaseHolder;
    const std::shared_ptr<CResponseQueue> m_ResponseQueue;
};

}  // namespace iscsilib::target
