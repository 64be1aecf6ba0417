#include "iscsilib/session/Session.h"

#include <algorithm>
#include <chrono>
#include <future>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/LUNList.h"
#include "iscsilib/connection/LoginPhase.h"
#include "iscsilib/connection/UnknownCommand.h"
#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/session/CommandExecutionCtx.h"
#include "iscsilib/session/ScsiCommand.h"
#include "iscsilib/session/ScsiCommandExecCtx.h"
#include "iscsilib/session/TaskManagementCommand.h"
#include "iscsilib/support/EventLoop.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {
namespace {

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
      m_InFlight(std::make_shared<std::atomic<std::size_t>>(0)),
      m_NextCmdSn(initialCmdSn),
      m_OrderedCommands(SCommandsSnComparer{&m_NextCmdSn}) {}

CSession::~CSession() {
    // Waiting contexts go with the containers, outside any lock: their destructors may take
    // locks of their own (a write's data channel).
    std::set<CtxPtr, SCommandsSnComparer> ordered(SCommandsSnComparer{&m_NextCmdSn});
    std::deque<CtxPtr> immediate;
    std::list<TaskPtr> held;
    std::list<TaskPtr> running;
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        ordered.swap(m_OrderedCommands);
        immediate.swap(m_ImmediateCommands);
        held.swap(m_Held);
        running.swap(m_Running);
    }
    // Running commands find the session gone when they finish; their aborts hold nothing here.
    for (const TaskPtr& task : running) {
        task->ctx->Abort();
    }
}

void CSession::SetExecutor(post_t post) {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    m_Post = std::move(post);
    m_Shared->session = weak_from_this();
}

bool CSession::PushCommand(std::shared_ptr<ICommandExecutionCtx> ctx) {
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        m_Failure.CheckForErrorsExc();
        if (m_Shared->session.expired()) {
            m_Shared->session = weak_from_this();
        }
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
            // Immediate commands bypass the window and do not move ExpCmdSN, so their number
            // is bounded here instead.
            if (ctx->GetKind() == ECommandKind::Scsi) {
                if (m_ImmediateScsi >= m_Settings.immediateScsiCommands) {
                    return false;
                }
                ++m_ImmediateScsi;
            }
            m_ImmediateCommands.push_back(std::move(ctx));
        }
        UpdateInFlight();
    }
    Evaluate();
    return true;
}

void CSession::PushProtocolCommand(std::shared_ptr<ICommand> command,
                                   pdu::EOpCode opcode,
                                   std::shared_ptr<CPhaseHolder> phases,
                                   std::shared_ptr<CResponseQueue> answers) {
    ECommandKind kind = ECommandKind::Protocol;
    if (opcode == pdu::EOpCode::LogoutRequest) {
        kind = ECommandKind::Logout;
    } else if (opcode == pdu::EOpCode::TaskManagementRequest) {
        kind = ECommandKind::TaskManagement;
    }
    PushCommand(std::make_shared<CCommandExecutionCtx>(std::move(command), std::move(phases),
                                                       std::move(answers), kind));
}

void CSession::PushScsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu,
                               std::shared_ptr<CScsiDataChannel> channel,
                               std::shared_ptr<CPhaseHolder> phases,
                               std::shared_ptr<CResponseQueue> answers,
                               std::weak_ptr<synch::event_loop_t> loop,
                               bool dataDigestError) {
    pdu::CScsiRequestData request(pdu);
    auto command = std::make_shared<CScsiCommand>(request, std::move(channel),
                                                  m_SessionCtx->GetSessionParameters());
    if (dataDigestError && command->FindDataTask()) {
        // The immediate data is not to be trusted: the write runs out its data and ends with
        // CHECK CONDITION (RFC 3720, section 6.7).
        command->FindDataTask()->RefuseData(
            "Data digest error in the immediate data of task [" +
            std::to_string(static_cast<unsigned int>(request->InitiatorTaskTag)) + "].");
    }
    if (!PushCommand(
            std::make_shared<CScsiCommandExecCtx>(command, phases, answers, std::move(loop)))) {
        // Too many immediate commands outstanding: refused, in order with the rest.
        auto reject = std::make_shared<CUnknownCommand>(pdu::CUnknownRequestPacket(pdu),
                                                        CUnknownCommand::kTooManyImmediateCommands);
        PushCommand(
            std::make_shared<CCommandExecutionCtx>(reject, std::move(phases), std::move(answers)));
    }
}

std::shared_ptr<ICommand> CSession::CreateTaskManagementCommand(
    const pdu::CTaskManagementRequestPacket& request) {
    return std::make_shared<CTaskManagementCommand>(request, *this);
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

bool CSession::IsLogoutWaiting() const {
    boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
    return m_PendingLogout != nullptr;
}

void CSession::UpdateInFlight() {
    m_InFlight->store(m_OrderedCommands.size() + m_ImmediateCommands.size() + m_Held.size() +
                      m_Running.size() + (m_PendingLogout ? 1 : 0));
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
        return nullptr;  // evaluated again when one of this session's answers leaves
    }
    // The server-wide bound is shared fairly between sessions and between initiators.
    const CDataBudget::SHolder holder{m_Shared.get(),
                                      CIscsiName::Normalize(m_SessionCtx->GetInitiatorName())};
    if (m_Settings.budget) {
        if (m_BudgetWaiting) {
            blocked = true;
            return nullptr;  // a wake is on its way already
        }
        // Woken by the next release anywhere in the server, on this session's executor.
        std::weak_ptr<CSession> weak = weak_from_this();
        auto wake = [weak, post = m_Post] {
            auto evaluate = [weak] {
                if (const auto session = weak.lock()) {
                    {
                        boost::lock_guard<boost::mutex> lock(session->m_Shared->mutex);
                        session->m_BudgetWaiting = false;
                    }
                    session->Evaluate();
                }
            };
            if (post) {
                post(std::move(evaluate));
            } else {
                evaluate();
            }
        };
        if (!m_Settings.budget->TryReserve(bytes, holder, std::move(wake))) {
            m_BudgetWaiting = true;
            blocked = true;
            return nullptr;
        }
    }
    m_Shared->dataBytes += bytes;
    task->reservation.reset(new SReservation{m_Settings.budget, m_Shared, bytes, holder});
    m_Held.erase(it);
    return task;
}

CSession::SStep CSession::NextStep() {
    for (;;) {
        if (m_Failure.HasFails()) {
            return SStep{};
        }
        bool blocked = false;
        if (TaskPtr task = TakeStartableTask(blocked)) {
            m_Running.push_back(task);
            if (StartsAlone(task->info.attribute)) {
                ++m_OrderedRunning;
            }
            return SStep{SStep::EKind::Start, nullptr, task};
        }
        if (m_PendingLogout) {
            // Logout answers once the connection's SCSI commands have completed.
            if (m_Held.empty() && m_Running.empty()) {
                return SStep{SStep::EKind::Run, std::move(m_PendingLogout), nullptr};
            }
            return SStep{};
        }
        if (!IsNextCmdReady()) {
            return SStep{};
        }
        CtxPtr ctx = GetNextCommand();
        switch (ctx->GetKind()) {
            case ECommandKind::Scsi: {
                auto task = std::make_shared<STask>();
                task->info = ctx->GetTaskInfo();
                task->immediate = ctx->IsImmediate();
                task->ctx = std::move(ctx);
                if (m_AbortedWaiting.erase(task->ctx.get()) != 0) {
                    // Aborted before its turn: dropped unanswered; its slot is free again. The
                    // evaluation lets it go once it has left the lock.
                    if (task->immediate) {
                        --m_ImmediateScsi;
                    } else {
                        m_Counter->IncMaxCmdSn();
                    }
                    m_Dropped.push_back(std::move(task->ctx));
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
}

void CSession::Evaluate() {
    boost::unique_lock<boost::mutex> lock(m_Shared->mutex);
    if (m_Evaluating) {
        m_EvaluateAgain = true;  // the running evaluation takes it on
        return;
    }
    m_Evaluating = true;
    for (;;) {
        m_EvaluateAgain = false;
        SStep step = NextStep();
        UpdateInFlight();
        if (step.kind == SStep::EKind::None) {
            if (m_EvaluateAgain) {
                continue;
            }
            break;
        }
        lock.unlock();
        switch (step.kind) {
            case SStep::EKind::Start:
                StartTask(step.task);
                break;
            case SStep::EKind::Run:
                RunProtocol(step.ctx);
                break;
            case SStep::EKind::None:
                break;
        }
        step = SStep{};  // released outside the lock
        lock.lock();
    }
    m_Evaluating = false;
    std::vector<CtxPtr> dropped;
    dropped.swap(m_Dropped);
    lock.unlock();
    dropped.clear();
}

void CSession::Kick() {
    post_t post;
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        post = m_Post;
    }
    if (!post) {
        Evaluate();
        return;
    }
    post([weak = weak_from_this()] {
        if (const auto session = weak.lock()) {
            session->Evaluate();
        }
    });
}

void CSession::Fail(std::exception& e, const CtxPtr& failed, bool log) {
    // A protocol command's failure is logged by the connections it ends, each once, with who
    // they served; a SCSI command's here.
    if (log) {
        IscsiLog().err("ISCSI session has failed. All connections will be terminated." +
                           m_SessionCtx->Describe(),
                       e);
    }
    Terminate(e);
    // The failing command's own connection is ended as well, so that its initiator is not
    // left waiting for an answer that never comes.
    if (failed) {
        try {
            failed->Terminate(e);
        } catch (const std::exception& inner) {
            IscsiLog().err("Failed to terminate a command of the failed session.", inner);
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
    try {
        ctx->Execute(env);
    } catch (std::exception& e) {
        Fail(e, ctx, false);
    }
}

void CSession::StartTask(const TaskPtr& task) {
    SExecutionEnv env;
    env.counter = m_Counter;
    env.tags = m_SessionCtx->GetTagAlloc();
    env.workers = m_Workers;
    // The reservation passes to the answer, which frees it once it has left the connection.
    env.onAnswerSent = MakeAnswerSent(task->immediate, std::move(task->reservation));
    // Weak both: the task holds the context, which holds this callback until it finishes.
    std::weak_ptr<CSession> weak = weak_from_this();
    std::weak_ptr<STask> weakTask = task;
    env.completed = [weak, weakTask](std::exception_ptr failure) {
        const auto session = weak.lock();
        const auto running = weakTask.lock();
        if (session && running) {
            session->TaskCompleted(running, failure);
        }
    };
    try {
        task->ctx->Execute(env);
    } catch (...) {
        TaskCompleted(task, std::current_exception());
    }
}

void CSession::TaskCompleted(const TaskPtr& task, std::exception_ptr failure) {
    if (failure) {
        bool aborted = false;
        {
            boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
            aborted = task->aborted;
        }
        // An aborted command ends quietly; any other failure ends the session.
        if (!aborted) {
            try {
                std::rethrow_exception(failure);
            } catch (std::exception& e) {
                Fail(e, task->ctx, true);
            } catch (...) {
                exc::CRuntimeExc unknown("A SCSI command failed with an unknown exception.");
                Fail(unknown, task->ctx, true);
            }
        }
    }
    std::vector<std::shared_ptr<void>> holds;
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        if (task->aborted && !task->immediate) {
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
        holds.swap(task->holds);
        UpdateInFlight();
    }
    holds.clear();  // the last task a function aborted lets its answer go
    Evaluate();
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
    std::shared_ptr<CSession> session;
    {
        boost::lock_guard<boost::mutex> lock(shared->mutex);
        shared->dataBytes -= bytes;
    }
    // A held command may fit now. Posted, so that no evaluation runs inside whoever let the
    // answer go.
    if (const auto alive = shared->session.lock()) {
        alive->Kick();
    }
}

bool CSession::AbortTask(unsigned int initiatorTaskTag, const std::shared_ptr<void>& hold) {
    return AbortMatching(
               [initiatorTaskTag](const STaskInfo& info) {
                   return info.initiatorTaskTag == initiatorTaskTag;
               },
               hold) != 0;
}

void CSession::AbortTaskSet(std::uint64_t lun, const std::shared_ptr<void>& hold) {
    AbortMatching([lun](const STaskInfo& info) { return info.lun == lun; }, hold);
}

void CSession::ResetUnits(const CIscsiTarget* target,
                          std::optional<std::uint64_t> lun,
                          const std::shared_ptr<void>& hold) {
    AbortUnitTasks(target, lun, hold);
    if (!m_Settings.peers) {
        return;
    }
    for (const std::weak_ptr<CSession>& weak : m_Settings.peers(this)) {
        // Only marks, takes no lock of this session and waits for nothing.
        if (const auto peer = weak.lock()) {
            peer->AbortUnitTasks(target, lun, hold);
        }
    }
}

void CSession::AbortUnitTasks(const CIscsiTarget* target,
                              std::optional<std::uint64_t> lun,
                              const std::shared_ptr<void>& hold) {
    AbortMatching(
        [target, lun](const STaskInfo& info) {
            return info.target == target && (!lun || info.lun == *lun);
        },
        hold);
}

void CSession::AbortConnectionTasks(const void* connection) {
    AbortMatching(
        [connection](const STaskInfo& info) {
            return connection == nullptr || info.connection == connection;
        },
        nullptr);
}

void CSession::AbortTasksForUnit(const ILunDevice* unit) {
    // The preempting command answers once the preempted tasks have stopped touching the unit.
    // It waits here only on a worker: on an event loop the tasks it waits for may need that
    // very loop to end, so there the abort does not wait.
    auto stopped = std::make_shared<std::promise<void>>();
    std::future<void> done = stopped->get_future();
    std::shared_ptr<void> hold(nullptr, [stopped](void*) { stopped->set_value(); });
    AbortMatching(
        [unit](const STaskInfo& info) {
            unsigned long lun = 0;
            return info.target != nullptr && scsi::CLUNList::DecodeLun(info.lun, lun) &&
                   info.target->FindLun(lun).Device.get() == unit;
        },
        hold);
    hold.reset();
    if (!synch::event_loop_t::OnAnyLoop()) {
        done.wait_for(std::chrono::seconds(30));
    }
}

std::size_t CSession::AbortMatching(const std::function<bool(const STaskInfo&)>& match,
                                    const std::shared_ptr<void>& hold) {
    std::size_t count = 0;
    std::list<TaskPtr> dropped;  // released outside the lock
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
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
            dropped.push_back(task);
            it = m_Held.erase(it);
            ++count;
            if (task->immediate) {
                --m_ImmediateScsi;
            } else {
                m_Counter->IncMaxCmdSn();
            }
        }
        for (const TaskPtr& task : m_Running) {
            // A task whose answer is queued already has completed for the initiator: it is
            // not aborted, and the function does not count it.
            if (!task->aborted && match(task->info) && task->ctx->Abort()) {
                task->aborted = true;
                // Kept as it is: a hold is an owner without a pointer, so it tests as empty.
                task->holds.push_back(hold);
                ++count;
            }
        }
        UpdateInFlight();
    }
    dropped.clear();
    Kick();  // held commands may start now
    return count;
}

void CSession::Terminate(std::exception& e) {
    std::deque<CtxPtr> waiting;
    {
        boost::lock_guard<boost::mutex> lock(m_Shared->mutex);
        m_Failure.OnFailed("ISCSI session has failed.", e);
        while (!m_ImmediateCommands.empty()) {
            waiting.push_back(std::move(m_ImmediateCommands.front()));
            m_ImmediateCommands.pop_front();
        }
        for (auto it = m_OrderedCommands.begin(); it != m_OrderedCommands.end();) {
            waiting.push_back(*it);
            it = m_OrderedCommands.erase(it);
        }
        for (const TaskPtr& task : m_Held) {
            waiting.push_back(task->ctx);  // nothing reserved yet: that happens as it starts
        }
        m_Held.clear();
        if (m_PendingLogout) {
            waiting.push_back(std::move(m_PendingLogout));
        }
        UpdateInFlight();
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
