// CSession: one iSCSI session on the target side. The connections push commands (wrapped in
// execution contexts) from their loops; the session checks non-immediate ones against its CmdSN
// window and takes them in CmdSN order, immediate commands first. It has no thread: its task
// set is evaluated at events (a command arriving, a command finishing, an answer leaving, data
// budget freed elsewhere), on the thread where the event happens, one evaluation at a time.
// Protocol commands run in the evaluation, one at a time; SCSI commands start following their
// task attribute: SIMPLE at once, ORDERED once every earlier command has completed (holding
// later ones back until it completes), HEAD OF QUEUE ahead of any held command. A SCSI command
// starts only when its data fits the session's and the server's bounds, so a connection that
// does not read its answers slows only itself. MaxCmdSN moves on as answers leave the
// connection. When a command fails, every waiting command's connection is failed and every
// later push raises that failure.
//
// Lock order: the session lock, then a context's own locks, then the CmdSN counter's. The
// session lock is never held while a command executes, while another session is called, or
// while anything is destroyed whose destructor takes it. Commands hold no strong reference to
// their session: whoever drops the last one (a connection letting it go, on its loop) runs the
// destructor, which waits for nothing.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/IConnectionSession.h"
#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/IscsiServerCtx.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/session/CmdSnCounter.h"
#include "iscsilib/session/DataBudget.h"
#include "iscsilib/session/ICommandExecutionCtx.h"
#include "iscsilib/session/ITaskManager.h"
#include "iscsilib/support/FailurePort.h"
#include "iscsilib/support/WorkerPool.h"

namespace iscsilib::target {

class CSession;

// What a session takes from its server.
struct SSessionSettings {
    static constexpr std::uint64_t kDefaultSessionDataBytes = 64ull << 20;
    static constexpr unsigned int kDefaultImmediateScsiCommands = 4;

    unsigned int window = 1;               // see SServerSettings::commandWindow
    std::shared_ptr<CWorkerPool> workers;  // empty: the session starts a small pool of its own
    std::shared_ptr<CDataBudget> budget;   // server-wide bound on command data; empty: none
    // Command data (read data not yet sent, write data) the session's commands may hold at once.
    std::uint64_t sessionDataBytes = kDefaultSessionDataBytes;
    // Immediate SCSI commands outstanding at once; more are answered with a Reject.
    unsigned int immediateScsiCommands = kDefaultImmediateScsiCommands;
    // What the login negotiation accepts of the keys that shape the data flow.
    SNegotiationLimits limits;
    // The other live sessions of the server, for resets that reach beyond this session. Weak:
    // a reset never keeps another session alive.
    std::function<std::vector<std::weak_ptr<CSession>>(const CSession* except)> peers;
};

class CSession : public IConnectionSession,
                 public ITaskManager,
                 public std::enable_shared_from_this<CSession> {
public:
    using post_t = IConnectionSession::post_t;

    // initialCmdSn is the CmdSN of the Login Request that created the session: the window
    // starts as [initialCmdSn, initialCmdSn + settings.window].
    CSession(std::shared_ptr<CSessionContext> sessionCtx,
             std::shared_ptr<CIscsiServerCtx> serverCtx,
             unsigned int initialCmdSn,
             SSessionSettings settings = SSessionSettings{});
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    // Commands still waiting are released unexecuted; commands still running finish on their
    // own and find the session gone.
    ~CSession() override;

    // Where evaluations that other threads ask for run (data budget freed by other sessions,
    // resets from other sessions): the loop of the session's connection. Without one they run
    // on the asking thread.
    void SetExecutor(post_t post) override;

    // Queues a command and evaluates the task set. A non-immediate command outside the window
    // (below ExpCmdSN or beyond MaxCmdSN) is dropped silently and the session goes on. Returns
    // false, queueing nothing, for an immediate SCSI command beyond the limit of outstanding
    // ones: the caller answers it with a Reject. Raises the session's failure once it has
    // failed.
    virtual bool PushCommand(std::shared_ptr<ICommandExecutionCtx> ctx);

    // A new login phase for a connection of this session; targetAddress is the connection's own
    // endpoint, which SendTargets reports, peerAddress the initiator's. The login of a
    // connection that joins the session (reinstating its connection) negotiates on a context of
    // its own, so that it changes nothing the session has negotiated. onGranted runs once the
    // login has passed all its checks, before it is granted (CLoginPhase).
    std::shared_ptr<IPhase> CreateLoginPhase(const std::string& targetAddress = std::string(),
                                             const std::string& peerAddress = std::string(),
                                             bool joining = false,
                                             std::function<void()> onGranted = nullptr) override;

    // The connection's dispatch hands its PDUs over through these (IConnectionSession): the
    // session builds the execution context of each and queues it as PushCommand does.
    void PushProtocolCommand(std::shared_ptr<ICommand> command,
                             pdu::EOpCode opcode,
                             std::shared_ptr<CPhaseHolder> phases,
                             std::shared_ptr<CResponseQueue> answers) override;
    void PushScsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu,
                         std::shared_ptr<CScsiDataChannel> channel,
                         std::shared_ptr<CPhaseHolder> phases,
                         std::shared_ptr<CResponseQueue> answers,
                         std::weak_ptr<synch::event_loop_t> loop,
                         bool dataDigestError) override;
    std::shared_ptr<ICommand> CreateTaskManagementCommand(
        const pdu::CTaskManagementRequestPacket& request) override;

    const std::shared_ptr<CSessionContext>& GetSessionContext() const override {
        return m_SessionCtx;
    }
    std::shared_ptr<ICmdSnCounter> GetWindow() const override { return m_Counter; }
    // Commands accepted and not completed yet (waiting for their turn, held or running).
    std::size_t GetCommandsInFlight() const;
    // Whether a Logout has had its turn and waits for the SCSI commands to complete.
    bool IsLogoutWaiting() const;
    // The same count as GetCommandsInFlight, readable without the session (the server's
    // statistics).
    std::shared_ptr<const std::atomic<std::size_t>> GetInFlightCounter() const {
        return m_InFlight;
    }

    bool AbortTask(unsigned int initiatorTaskTag, const std::shared_ptr<void>& hold) override;
    void AbortTaskSet(std::uint64_t lun, const std::shared_ptr<void>& hold) override;
    void ResetUnits(const CIscsiTarget* target,
                    std::optional<std::uint64_t> lun,
                    const std::shared_ptr<void>& hold) override;
    // This session's part of ResetUnits.
    void AbortUnitTasks(const CIscsiTarget* target,
                        std::optional<std::uint64_t> lun,
                        const std::shared_ptr<void>& hold);
    // Ends the SCSI commands of one connection (STaskInfo::connection), which a new login
    // replaces, or of all connections (null), without answers.
    void AbortConnectionTasks(const void* connection);
    // Ends, without answers, the SCSI commands addressed to this unit through any target
    // (PREEMPT AND ABORT of this session's nexus). On a worker it returns once they have
    // stopped (at most 30 s); on an event loop it does not wait.
    void AbortTasksForUnit(const ILunDevice* unit);

private:
    using CtxPtr = std::shared_ptr<ICommandExecutionCtx>;

    // Orders waiting commands by their distance from the next CmdSN to execute, so that the
    // order holds across the 2^32 wrap (every waiting CmdSN is at or after it).
    struct SCommandsSnComparer {
        const unsigned int* m_NextCmdSn;
        bool operator()(const CtxPtr& a, const CtxPtr& b) const {
            return a->GetCmdSn() - *m_NextCmdSn < b->GetCmdSn() - *m_NextCmdSn;
        }
    };

    // Shared with the callbacks that outlive the session (answers still queued).
    struct SShared {
        boost::mutex mutex;           // the session lock
        std::uint64_t dataBytes = 0;  // guarded by mutex; reserved by this session
        std::weak_ptr<CSession> session;
    };
    struct SReservation {
        std::shared_ptr<CDataBudget> budget;
        std::shared_ptr<SShared> shared;
        std::uint64_t bytes = 0;
        CDataBudget::SHolder holder;  // this session and its initiator, for the fair shares
        // Takes the session lock: never the last reference dropped while it is held. Asks the
        // session to evaluate again, since data it held is free now.
        ~SReservation();
    };

    // A SCSI command taken in CmdSN order: held until it may start, then running.
    struct STask {
        CtxPtr ctx;
        STaskInfo info;
        bool immediate = false;
        bool aborted = false;  // guarded by the session lock
        // Data bytes reserved as it starts; released when the last holder (the task, or its
        // answer until it has left the connection) lets go.
        std::shared_ptr<SReservation> reservation;
        // Kept until the task has stopped, by the task management functions that aborted it.
        std::vector<std::shared_ptr<void>> holds;  // guarded by the session lock
    };
    using TaskPtr = std::shared_ptr<STask>;

    // The next thing for an evaluation to do.
    struct SStep {
        enum class EKind { None, Run, Start } kind = EKind::None;
        CtxPtr ctx;    // Run
        TaskPtr task;  // Start
    };

    // Whether an ordered command with this CmdSN is waiting; needs the lock held.
    bool IsWaiting(unsigned int cmdSn) const;
    // The evaluation's own steps, with the lock held.
    bool IsNextCmdReady() const;
    CtxPtr GetNextCommand();
    // The held task that may start now, or empty; sets blocked when one waits only for data
    // bounds that other sessions may free.
    TaskPtr TakeStartableTask(bool& blocked);
    SStep NextStep();
    void UpdateInFlight();
    // Runs steps until none is left; a call while another evaluation runs leaves the work to
    // that one.
    void Evaluate();
    // Evaluate, on the session's executor.
    void Kick();
    void RunProtocol(const CtxPtr& ctx);
    void StartTask(const TaskPtr& task);
    // Any thread: the task has finished (failure: it ends the session).
    void TaskCompleted(const TaskPtr& task, std::exception_ptr failure);
    // The callback given with an answer: for a non-immediate command it opens the window by
    // one; it holds the command's data reservation until the answer has left.
    std::function<void()> MakeAnswerSent(bool immediate,
                                         std::shared_ptr<SReservation> reservation) const;
    // Marks every matching task (waiting, held or running) aborted; the running ones keep hold
    // until they stop. Returns how many it aborted.
    std::size_t AbortMatching(const std::function<bool(const STaskInfo&)>& match,
                              const std::shared_ptr<void>& hold);
    // Records the failure and fails every waiting command's connection.
    void Terminate(std::exception& e);
    // Terminate, and the failing command's own connection too.
    void Fail(std::exception& e, const CtxPtr& failed, bool log);

    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const std::shared_ptr<CCmdSnCounter> m_Counter;
    const SSessionSettings m_Settings;
    const std::shared_ptr<CWorkerPool> m_Workers;
    const std::shared_ptr<SShared> m_Shared;
    const std::shared_ptr<std::atomic<std::size_t>> m_InFlight;

    synch::failure_port_t m_Failure;  // the session's failure
    // Everything below is guarded by m_Shared->mutex.
    post_t m_Post;
    unsigned int m_NextCmdSn;
    std::set<CtxPtr, SCommandsSnComparer> m_OrderedCommands;  // accepted, waiting for their turn
    std::deque<CtxPtr> m_ImmediateCommands;
    std::set<const ICommandExecutionCtx*> m_AbortedWaiting;  // aborted before they were taken
    std::vector<CtxPtr> m_Dropped;  // aborted ones whose turn came, let go after the evaluation
    std::list<TaskPtr> m_Held;      // taken in order, not started yet
    std::list<TaskPtr> m_Running;   // started, not completed yet
    unsigned int m_OrderedRunning = 0;
    unsigned int m_ImmediateScsi = 0;  // immediate SCSI commands accepted, not completed
    CtxPtr m_PendingLogout;            // taken, waiting for the SCSI commands to complete
    bool m_Evaluating = false;         // an evaluation runs
    bool m_EvaluateAgain = false;      // something changed while it ran
    bool m_BudgetWaiting = false;      // asked the server's budget to wake it
};

}  // namespace iscsilib::target
