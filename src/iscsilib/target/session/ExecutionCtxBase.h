// CExecutionCtxBase: what the two execution contexts share: the command, the connection's
// phase holder and response queue, and how a failed session ends the connection.
#pragma once

#include <exception>
#include <memory>

#include "iscsilib/target/common/PhaseHolder.h"
#include "iscsilib/target/session/ICommandExecutionCtx.h"
#include "iscsilib/target/session/ResponseQueue.h"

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
    void Abort() override {}
    void Terminate(std::exception& e) override { m_ResponseQueue->Terminate(e); }

protected:
    const std::shared_ptr<TCommand> m_Command;
    const std::shared_ptr<CPhaseHolder> m_PhaseHolder;
    const std::shared_ptr<CResponseQueue> m_ResponseQueue;
};

}  // namespace iscsilib::target
