#include "iscsilib/session/Session.h"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/LUNList.h"
#include "iscsilib/connection/IscsiName.h"
#include "iscsilib/connection/LoginPhase.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {
namespace {

// How often a session waiting for the server-wide data bound looks again: other sessions free
// it without waking this one.
constexpr long kBudgetRetryMs = 5;
// Workers of a session built without the server's pool (tests, embedders of the session alone).
constexpr unsigned int kOwnWorkers = 4;

// The most data one command can hold: longer transfers are refused before any data moves.
constexpr std::uint64_t kMaxCommandData = 64ull << 20;

bool StartsAlone(ETaskAttribute attribute) {
    return attribute == ETaskAttribute::Ordered;
}

}  // namespace

CSession::CSession(std::shared_ptr<CSessionContext> sessionCtx,
                   std::shared_ptr<CIscsiServerCtx> serverCtx,
                   unsigned int initialCmdSn,
                   SSessionSettings settings)
    : m_SessionCtx(std::move(sessionCtx)),
      m_ServerCtx(std::move(serverCtx)),
      m_Counter(new CCmdSnCounter(initialCmdSn, settings.window)),
      m_Settings(std::move(settings)),
      m_Workers(m_Settings.workers ? m_Settings.workers
                                   : std::make_shared<CWorkerPool>(kOwnWorkers)),
      m_Shared(std::make_shared<SShared>()),
      m_NextCmdSn(initialCmdSn),
      m_OrderedCommands(SCommandsSnComparer{&m_NextCmdSn}) {
    const std::string name =
        util::str_format("Session [%1]", {util::str(m_SessionCtx->GetSessionId())});
    m_Thread.reset(new synch::thread_t([this] { HandleCommands(); }, name));
}

CSession::~CSession() {
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        m_Stopping = true;
        m_Shared->changed.notify_all();
    }
    m_Thread.reset();  // waits for the thread
    // Running commands end once their unit returns; a wait for write data ends with the
    // connection, which has failed or closed by the time its last holder lets the session go.
    boost::unique_lock<boost::mutex> lock(m_Shared->mutex);
    m_Shared->changed.wait(lock, [this] { return m_Running.empty(); });
}

bool CSession::PushCommand(std::shared_ptr<ICommandExecutionCtx> ctx) {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    m_Failure.CheckForErrorsExc();
    if (!ctx->IsImmediate()) {
        // The check and the advance of ExpCmdSN are one step for all connections.
        const unsigned int cmdSn = ctx->GetCmdSn();
        if (!m_Counter->IsValidCommand(cmdSn)) {
            // Outside the window, below it or beyond MaxCmdSN: ignored without an answer
            // (RFC 3720, section 3.2.2.1); one stray command does not end the session.
            return true;
        }
        unsigned int expCmdSn = 0;
        unsigned int maxCmdSn = 0;
        m_Counter->Get(expCmdSn, maxCmdSn);
        if (!m_OrderedCommands.insert(std::move(ctx)).second) {
            return true;  // a command with this CmdSN is waiting already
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
        // Immediate commands bypass the window and do not move ExpCmdSN, so their number is
        // bounded here instead.
        if (ctx->GetKind() == ECommandKind::Scsi) {
            if (m_ImmediateScsi >= m_Settings.immediateScsiCommands) {
                return false;
            }
            ++m_ImmediateScsi;
        }
        m_ImmediateCommands.push_back(std::move(ctx));
    }
    m_Shared->changed.notify_all();
    return true;
}

std::shared_ptr<IPhase> CSession::CreateLoginPhase(const std::string& targetAddress,
                                                   const std::string& peerAddress,
                                                   bool joining,
                                                   std::function<void()> onGranted) {
    std::shared_ptr<CSessionContext> context = m_SessionCtx;
    if (joining) {
        context = std::make_shared<CSessionContext>(
            m_SessionCtx->GetSessionId(), m_SessionCtx->GetSessionParameters()->GetLimits());
        context->SetType(m_SessionCtx->GetType());
    }
    return std::shared_ptr<IPhase>(
        new CLoginPhase(context, m_ServerCtx, targetAddress, peerAddress, std::move(onGranted)));
}

std::size_t CSession::GetCommandsInFlight() const {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    return m_OrderedCommands.size() + m_ImmediateCommands.size() + m_Held.size() +
           m_Running.size() + (m_PendingLogout ? 1 : 0);
}

bool CSession::IsWaiting(unsigned int cmdSn) const {
    return std::any_of(m_OrderedCommands.begin(), m_OrderedCommands.end(),
                       [cmdSn](const auto& ctx) { return ctx->GetCmdSn() == cmdSn; });
}

bool CSession::IsNextCmdReady() const {
    if (!m_ImmediateCommands.empty()) {
        return true;
    }
    // Otherwise only the ordered command that is next in CmdSN order may run; a gap waits.
    return !m_OrderedCommands.empty() && (*m_OrderedCommands.begin())->GetCmdSn() == m_NextCmdSn;
}

CSession::CtxPtr CSession::GetNextCommand() {
    if (!m_ImmediateCommands.empty()) {
        CtxPtr ctx = std::move(m_ImmediateCommands.front());
        m_ImmediateCommands.pop_front();
        return ctx;
    }
    if (m_OrderedCommands.empty()) {
        throw exc::CRuntimeExc("No pending command.");
    }
    // Removed before the next CmdSN moves on, so the comparer's order stays valid for the rest.
    CtxPtr ctx = *m_OrderedCommands.begin();
    m_OrderedCommands.erase(m_OrderedCommands.begin());
    ++m_NextCmdSn;
    return ctx;
}

CSession::TaskPtr CSession::TakeStartableTask(bool& blocked) {
    blocked = false;
    // HEAD OF QUEUE goes before every held command (SAM-3, 8.6); otherwise only the oldest held
    // command may start, so commands start in CmdSN order.
    auto it = std::find_if(m_Held.begin(), m_Held.end(), [](const TaskPtr& task) {
        return task->info.attribute == ETaskAttribute::HeadOfQueue;
    });
    if (it == m_Held.end()) {
        it = m_Held.begin();
        if (it == m_Held.end()) {
            return nullptr;
        }
        // An ORDERED command runs alone: after every earlier one, before every later one.
        if (m_OrderedRunning != 0 || (StartsAlone((*it)->info.attribute) && !m_Running.empty())) {
            return nullptr;
        }
    }
    const TaskPtr task = *it;
    // Bounded per session first, so that a connection that does not read its answers holds at
    // most its own share of the server-wide bound. A command larger than a bound runs alone.
    const std::uint64_t bytes = std::min(task->info.dataLength, kMaxCommandData);
    const std::uint64_t held = m_Shared->dataBytes;
    if (held != 0 &&
        (bytes > m_Settings.sessionDataBytes || held > m_Settings.sessionDataBytes - bytes)) {
        return nullptr;  // woken when one of this session's answers leaves
    }
    // The server-wide bound is shared fairly between sessions and between initiators.
    const CDataBudget::SHolder holder{m_Shared.get(),
                                      CIscsiName::Normalize(m_SessionCtx->GetInitiatorName())};
    if (m_Settings.budget && !m_Settings.budget->TryReserve(bytes, holder)) {
        blocked = true;
        return nullptr;
    }
    m_Shared->dataBytes += bytes;
    task->reservation.reset(new SReservation{m_Settings.budget, m_Shared, bytes, holder});
    m_Held.erase(it);
    return task;
}

CSession::SStep CSession::WaitForStep() {
    boost::unique_lock<boost::mutex> lock(m_Shared->mutex);
    for (;;) {
        // Stopping: the immediate commands queued so far run, unless a Logout waits for SCSI
        // commands, which no longer start.
        if (m_Failure.HasFails() ||
            (m_Stopping && (m_ImmediateCommands.empty() || m_PendingLogout))) {
            return SStep{};
        }
        bool blocked = false;
        if (!m_Stopping) {
            if (TaskPtr task = TakeStartableTask(blocked)) {
                m_Running.push_back(task);
                if (StartsAlone(task->info.attribute)) {
                    ++m_OrderedRunning;
                }
                return SStep{SStep::EKind::Start, nullptr, task};
            }
        }
        if (m_PendingLogout) {
            // Logout answers once the connection's SCSI commands have completed.
            if (m_Held.empty() && m_Running.empty()) {
                return SStep{SStep::EKind::Run, std::move(m_PendingLogout), nullptr};
            }
        } else if (IsNextCmdReady()) {
            CtxPtr ctx = GetNextCommand();
            switch (ctx->GetKind()) {
                case ECommandKind::Scsi: {
                    auto task = std::make_shared<STask>();
                    task->info = ctx->GetTaskInfo();
                    task->immediate = ctx->IsImmediate();
                    task->ctx = std::move(ctx);
                    if (m_AbortedWaiting.erase(task->ctx.get()) != 0) {
                        // Aborted before its turn: dropped unanswered; its slot is free again.
                        if (task->immediate) {
                            --m_ImmediateScsi;
                        } else {
                            m_Counter->IncMaxCmdSn();
                        }
                        continue;
                    }
                    m_Held.push_back(std::move(task));
                    continue;
                }
                case ECommandKind::Logout:
                    m_PendingLogout = std::move(ctx);
                    continue;
                case ECommandKind::Protocol:
                case ECommandKind::TaskManagement:
                    return SStep{SStep::EKind::Run, std::move(ctx), nullptr};
            }
        }
        if (blocked) {
            m_Shared->changed.timed_wait(lock, boost::posix_time::milliseconds(kBudgetRetryMs));
        } else {
            // Woken by every push, every completion, every answer that frees data, and by the
            // destructor; nothing else can make a step possible.
            m_Shared->changed.wait(lock);
        }
    }
}

void CSession::HandleCommands() {
    CtxPtr ctx;
    try {
        for (;;) {
            SStep step = WaitForStep();
            switch (step.kind) {
                case SStep::EKind::Stop:
                    return;
                case SStep::EKind::Start:
                    StartTask(step.task);
                    break;
                case SStep::EKind::Run:
                    ctx = std::move(step.ctx);
                    RunProtocol(ctx);
                    ctx.reset();
                    break;
            }
        }
    } catch (std::exception& e) {
        // The connections it ends log the failure, each once, with who they served; logged
        // here only when no command's connection will.
        if (!ctx) {
            IscsiLog().err("ISCSI session thread has failed. All connections will be terminated." +
                               m_SessionCtx->Describe(),
                           e);
        }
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

void CSession::RunProtocol(const CtxPtr& ctx) {
    SExecutionEnv env;
    env.counter = m_Counter;
    env.tags = m_SessionCtx->GetTagAlloc();
    if (!ctx->IsImmediate()) {
        env.onAnswerSent = MakeAnswerSent(false, nullptr);
    }
    ctx->Execute(env);
}

void CSession::StartTask(const TaskPtr& task) {
    m_Workers->Post([this, task] { RunTask(task); });
}

void CSession::RunTask(const TaskPtr& task) {
    SExecutionEnv env;
    env.counter = m_Counter;
    env.tags = m_SessionCtx->GetTagAlloc();
    // The reservation passes to the answer, which frees it once it has left the connection.
    env.onAnswerSent = MakeAnswerSent(task->immediate, std::move(task->reservation));
    bool failed = false;
    try {
        task->ctx->Execute(env);
    } catch (std::exception& e) {
        // An aborted command ends quietly; any other failure ends the session.
        boost::unique_lock<boost::mutex> lock(m_Shared->mutex);
        if (!task->aborted) {
            failed = true;
            lock.unlock();
            IscsiLog().err("ISCSI session thread has failed. All connections will be terminated.",
                           e);
            Terminate(e);
            try {
                task->ctx->Terminate(e);
            } catch (const std::exception& inner) {
                IscsiLog().err("Failed to terminate a command of the failed session.", inner);
            }
        }
    }
    env.onAnswerSent = nullptr;  // unless the answer holds it, the reservation ends here
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    if (task->aborted && !failed && !task->immediate) {
        // No answer: the slot of an aborted command is free at once.
        m_Counter->IncMaxCmdSn();
    }
    if (task->immediate) {
        --m_ImmediateScsi;
    }
    if (StartsAlone(task->info.attribute)) {
        --m_OrderedRunning;
    }
    m_Running.remove(task);
    // Notified under the lock: the destructor may go on as soon as m_Running is empty.
    m_Shared->changed.notify_all();
}

std::function<void()> CSession::MakeAnswerSent(bool immediate,
                                               std::shared_ptr<SReservation> reservation) const {
    std::shared_ptr<CCmdSnCounter> counter = immediate ? nullptr : m_Counter;
    return [counter, reservation = std::move(reservation)] {
        if (counter) {
            counter->IncMaxCmdSn();  // each answered command opens the window by one
        }
    };
}

CSession::SReservation::~SReservation() {
    if (bytes == 0) {
        return;
    }
    if (budget) {
        budget->Release(bytes, holder);
    }
    boost::lock_guard<boost::mutex> lock(shared->mutex);
    shared->dataBytes -= bytes;
    shared->changed.notify_all();
}

bool CSession::AbortTask(unsigned int initiatorTaskTag) {
    std::size_t found = 0;
    AbortMatching([initiatorTaskTag](
                      const STaskInfo& info) { return info.initiatorTaskTag == initiatorTaskTag; },
                  &found);
    return found != 0;
}

void CSession::AbortTaskSet(std::uint64_t lun) {
    AbortMatching([lun](const STaskInfo& info) { return info.lun == lun; }, nullptr);
}

void CSession::ResetUnits(const CIscsiTarget* target, std::optional<std::uint64_t> lun) {
    AbortUnitTasks(target, lun);
    if (m_Settings.peers) {
        for (const std::shared_ptr<CSession>& peer : m_Settings.peers(this)) {
            peer->AbortUnitTasks(target, lun);
        }
    }
}

void CSession::AbortUnitTasks(const CIscsiTarget* target, std::optional<std::uint64_t> lun) {
    AbortMatching(
        [target, lun](const STaskInfo& info) {
            return info.target == target && (!lun || info.lun == *lun);
        },
        nullptr);
}

void CSession::AbortConnectionTasks(const void* connection) {
    AbortMatching([connection](const STaskInfo& info) { return info.connection == connection; },
                  nullptr);
}

void CSession::AbortTasksForUnit(const ILunDevice* unit) {
    AbortMatching(
        [unit](const STaskInfo& info) {
            unsigned long lun = 0;
            return info.target != nullptr && scsi::CLUNList::DecodeLun(info.lun, lun) &&
                   info.target->FindLun(lun).Device.get() == unit;
        },
        nullptr);
}

void CSession::AbortMatching(const std::function<bool(const STaskInfo&)>& match,
                             std::size_t* found) {
    boost::unique_lock<boost::mutex> lock(m_Shared->mutex);
    std::size_t count = 0;
    // Not taken yet: dropped when their turn comes, so that CmdSN order is kept.
    auto markWaiting = [&](const CtxPtr& ctx) {
        if (ctx && ctx->GetKind() == ECommandKind::Scsi && match(ctx->GetTaskInfo()) &&
            m_AbortedWaiting.insert(ctx.get()).second) {
            ctx->Abort();
            ++count;
        }
    };
    for (const CtxPtr& ctx : m_ImmediateCommands) {
        markWaiting(ctx);
    }
    for (const CtxPtr& ctx : m_OrderedCommands) {
        markWaiting(ctx);
    }
    for (auto it = m_Held.begin(); it != m_Held.end();) {
        const TaskPtr task = *it;
        if (!match(task->info)) {
            ++it;
            continue;
        }
        task->ctx->Abort();
        it = m_Held.erase(it);
        ++count;
        if (task->immediate) {
            --m_ImmediateScsi;
        } else {
            m_Counter->IncMaxCmdSn();
        }
    }
    std::vector<TaskPtr> running;
    for (const TaskPtr& task : m_Running) {
        if (!task->aborted && match(task->info)) {
            task->aborted = true;
            task->ctx->Abort();
            running.push_back(task);
        }
    }
    count += running.size();
    if (found) {
        *found = count;
    }
    // Woken by each completion; an aborted command returns as soon as its unit does.
    m_Shared->changed.wait(lock, [&] {
        return std::none_of(running.begin(), running.end(), [this](const TaskPtr& task) {
            return std::find(m_Running.begin(), m_Running.end(), task) != m_Running.end();
        });
    });
    m_Shared->changed.notify_all();  // held commands may start now
}

void CSession::Terminate(std::exception& e) {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    m_Failure.OnFailed("ISCSI session thread has failed.", e);
    std::deque<CtxPtr> waiting;
    while (!m_ImmediateCommands.empty()) {
        waiting.push_back(std::move(m_ImmediateCommands.front()));
        m_ImmediateCommands.pop_front();
    }
    for (auto it = m_OrderedCommands.begin(); it != m_OrderedCommands.end();) {
        waiting.push_back(*it);
        it = m_OrderedCommands.erase(it);
    }
    for (const TaskPtr& task : m_Held) {
        waiting.push_back(task->ctx);  // nothing reserved yet: that happens as a task starts
    }
    m_Held.clear();
    if (m_PendingLogout) {
        waiting.push_back(std::move(m_PendingLogout));
    }
    for (const auto& ctx : waiting) {
        try {
            ctx->Terminate(e);
        } catch (const std::exception& inner) {
            IscsiLog().err("Failed to terminate a command of the failed session.", inner);
        }
    }
    m_Shared->changed.notify_all();
}

}  // namespace iscsilib::target
