#include "iscsilib/target/session/Session.h"

#include <algorithm>

#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/login/LoginPhase.h"

namespace iscsilib::target {

CSession::CSession(std::shared_ptr<CSessionContext> sessionCtx,
                   std::shared_ptr<CIscsiServerCtx> serverCtx,
                   unsigned int initialCmdSn,
                   unsigned int window)
    : m_SessionCtx(std::move(sessionCtx)),
      m_ServerCtx(std::move(serverCtx)),
      m_Counter(new CCmdSnCounter(initialCmdSn, window)),
      m_NextCmdSn(initialCmdSn),
      m_OrderedCommands(SCommandsSnComparer{&m_NextCmdSn}) {
    const std::string name =
        util::str_format("Session [%1]", {util::str(m_SessionCtx->GetSessionId())});
    m_Thread.reset(new synch::thread_t([this] { HandleCommands(); }, name));
}

CSession::~CSession() {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    m_WakeUp.notify_all();
    m_Thread.reset();  // waits for the thread
}

void CSession::PushCommand(std::shared_ptr<ICommandExecutionCtx> ctx) {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Failure.CheckForErrorsExc();
        if (ctx && !ctx->IsImmediate()) {
            // The check and the advance of ExpCmdSN are one step for all connections.
            const unsigned int cmdSn = ctx->GetCmdSn();
            if (!m_Counter->IsValidCommand(cmdSn)) {
                // Outside the window, below it or beyond MaxCmdSN: ignored without an answer
                // (RFC 3720, section 3.2.2.1); one stray command does not end the session.
                return;
            }
            unsigned int expCmdSn = 0;
            unsigned int maxCmdSn = 0;
            m_Counter->Get(expCmdSn, maxCmdSn);
            if (!m_OrderedCommands.insert(std::move(ctx)).second) {
                return;  // a command with this CmdSN is waiting already
            }
            // ExpCmdSN is the lowest CmdSN not received yet (RFC 3720, section 3.2.2.1). A
            // command that arrives ahead of a gap waits without moving it, so the command that
            // fills the gap is still inside the window when it comes.
            if (cmdSn == expCmdSn) {
                do {
                    m_Counter->IncExpCmdSn();
                    ++expCmdSn;
                } while (IsWaiting(expCmdSn));
            }
        } else {
            // Immediate commands bypass the window and do not move ExpCmdSN.
            m_ImmediateCommands.push_back(std::move(ctx));
        }
    }
    m_WakeUp.notify_all();
}

std::shared_ptr<IPhase> CSession::CreateLoginPhase(const std::string& targetAddress,
                                                   const std::string& peerAddress,
                                                   bool joining) {
    std::shared_ptr<CSessionContext> context = m_SessionCtx;
    if (joining) {
        context = std::make_shared<CSessionContext>(m_SessionCtx->GetSessionId());
        context->SetType(m_SessionCtx->GetType());
    }
    return std::shared_ptr<IPhase>(
        new CLoginPhase(context, m_ServerCtx, targetAddress, peerAddress));
}

bool CSession::IsWaiting(unsigned int cmdSn) const {
    return std::any_of(m_OrderedCommands.begin(), m_OrderedCommands.end(),
                       [cmdSn](const auto& ctx) { return ctx->GetCmdSn() == cmdSn; });
}

bool CSession::IsNextCmdReady() const {
    if (!m_ImmediateCommands.empty() || m_Stopping) {
        return true;
    }
    // Otherwise only the ordered command that is next in CmdSN order may run; a gap waits.
    return !m_OrderedCommands.empty() && (*m_OrderedCommands.begin())->GetCmdSn() == m_NextCmdSn;
}

std::shared_ptr<ICommandExecutionCtx> CSession::GetNextCommand() {
    if (!m_ImmediateCommands.empty()) {
        auto ctx = std::move(m_ImmediateCommands.front());
        m_ImmediateCommands.pop_front();
        return ctx;
    }
    if (m_Stopping) {
        return nullptr;
    }
    if (m_OrderedCommands.empty()) {
        throw exc::CRuntimeExc("No pending command.");
    }
    // Removed before the next CmdSN moves on, so the comparer's order stays valid for the rest.
    auto ctx = *m_OrderedCommands.begin();
    m_OrderedCommands.erase(m_OrderedCommands.begin());
    ++m_NextCmdSn;
    return ctx;
}

std::shared_ptr<ICommandExecutionCtx> CSession::WaitForCommand() {
    boost::unique_lock<boost::mutex> lock(m_Mutex);
    // Woken by every push and by the destructor; nothing else can make a command ready.
    m_WakeUp.wait(lock, [this] { return IsNextCmdReady(); });
    return GetNextCommand();
}

void CSession::HandleCommands() {
    std::shared_ptr<ICommandExecutionCtx> ctx;
    try {
        for (;;) {
            ctx = WaitForCommand();
            if (!ctx) {
                return;
            }
            ctx->Execute(m_Counter, m_SessionCtx->GetTagAlloc());
            if (!ctx->IsImmediate()) {
                m_Counter->IncMaxCmdSn();  // each executed command opens the window by one
            }
            ctx.reset();
        }
    } catch (std::exception& e) {
        IscsiLog().err("ISCSI session thread has failed. All connections will be terminated.", e);
        Terminate(e);
        // The failing command's own connection is ended as well, so that its initiator is not
        // left waiting for an answer that never comes.
        if (ctx) {
            try {
                ctx->Terminate(e);
            } catch (const std::exception& inner) {
                IscsiLog().err("Failed to terminate a command of the failed session.", inner);
            }
        }
    }
}

void CSession::Terminate(std::exception& e) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Failure.OnFailed("ISCSI session thread has failed.", e);
    std::deque<std::shared_ptr<ICommandExecutionCtx>> waiting;
    while (!m_ImmediateCommands.empty()) {
        if (m_ImmediateCommands.front()) {
            waiting.push_back(std::move(m_ImmediateCommands.front()));
        }
        m_ImmediateCommands.pop_front();
    }
    for (auto it = m_OrderedCommands.begin(); it != m_OrderedCommands.end();) {
        waiting.push_back(*it);
        it = m_OrderedCommands.erase(it);
    }
    for (const auto& ctx : waiting) {
        try {
            ctx->Terminate(e);
        } catch (const std::exception& inner) {
            IscsiLog().err("Failed to terminate a command of the failed session.", inner);
        }
    }
}

}  // namespace iscsilib::target
