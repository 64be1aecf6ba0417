// CExecutionCtxBase: what the two execution contexts share: the command, the connection's
// phase holder and response queue, how a refused login is answered, and how a failed session
// ends the connection.
#pragma once

#include <exception>
#include <memory>

#include "iscsilib/LoginExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/common/PhaseHolder.h"
#include "iscsilib/target/login/LoginRefusal.h"
#include "iscsilib/target/session/ICmdSnCounter.h"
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
    // A login failure is answered, not fatal to the session: the Login Response carries its
    // status and the connection closes once it is sent (RFC 3720, section 10.13.5).
    // Logged here: the connection's own failure lines may only tell that the initiator closed.
    void RefuseLogin(CLoginExc& e, std::shared_ptr<ICmdSnCounter> counter) {
        IscsiLog().warn(util::str_format("Login refused with status [%1]. %2",
                                         {util::str(e.GetRawStatus()), exc::DescribeExc(e)}));
        m_ResponseQueue->Push(std::make_shared<CLoginRefusal>(m_Command->GetRequestPdu(),
                                                              e.GetStatus(), std::move(counter)));
        m_ResponseQueue->Terminate(e);
    }

    const std::shared_ptr<TCommand> m_Command;
    const std::shared_ptr<CPhaseHolder> m_PhaseHolder;
    const std::shared_ptr<CResponseQueue> m_ResponseQueue;
};

}  // namespace iscsilib::target
