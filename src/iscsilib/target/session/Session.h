// CSession: one iSCSI session on the target side. The receiving threads of its connections push
// commands (wrapped in execution contexts); the session checks non-immediate ones against its
// CmdSN window and runs them on its own thread ("Session [TSIH]") in CmdSN order, immediate
// commands first. When a command fails, every waiting command's connection is failed and every
// later push raises that failure.
//
// Lock order: m_Mutex, then the CmdSN counter's own lock. m_Mutex is not held while a command
// executes. The session thread holds no reference to its session; whoever drops the last one
// runs the destructor, which waits for the thread.
#pragma once

#include <deque>
#include <exception>
#include <memory>
#include <set>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/support/Thread.h"
#include "iscsilib/target/common/IPhase.h"
#include "iscsilib/target/common/SessionContext.h"
#include "iscsilib/target/server/IscsiServerCtx.h"
#include "iscsilib/target/session/CmdSnCounter.h"
#include "iscsilib/target/session/ICommandExecutionCtx.h"

namespace iscsilib::target {

class CSession {
public:
    // Starts the session thread. initialCmdSn is the CmdSN of the Login Request that created
    // the session: the window starts as [initialCmdSn, initialCmdSn + window].
    CSession(std::shared_ptr<CSessionContext> sessionCtx,
             std::shared_ptr<CIscsiServerCtx> serverCtx,
             unsigned int initialCmdSn,
             unsigned int window = 1);
    CSession(const CSession&) = delete;
    CSession& operator=(const CSession&) = delete;
    // Lets the thread finish the command it runs and the immediate commands queued so far,
    // then waits for it. Ordered commands still waiting are released unexecuted.
    virtual ~CSession();

    // Queues a command; called by the receiving threads. A non-immediate command outside the
    // window (below ExpCmdSN or beyond MaxCmdSN) is dropped silently and the session goes on.
    // Raises the session thread's failure once it has failed.
    virtual void PushCommand(std::shared_ptr<ICommandExecutionCtx> ctx);

    // A new login phase for a connection of this session; targetAddress is the connection's own
    // endpoint, which SendTargets reports, peerAddress the initiator's. The login of a
    // connection that joins the session (reinstating its connection) negotiates on a context of
    // its own, so that it changes nothing the session has negotiated.
    std::shared_ptr<IPhase> CreateLoginPhase(const std::string& targetAddress = std::string(),
                                             const std::string& peerAddress = std::string(),
                                             bool joining = false);

    const std::shared_ptr<CSessionContext>& GetSessionContext() const { return m_SessionCtx; }

private:
    // Orders waiting commands by their distance from the next CmdSN to execute, so that the
    // order holds across the 2^32 wrap (every waiting CmdSN is at or after it).
    struct SCommandsSnComparer {
        const unsigned int* m_NextCmdSn;
        bool operator()(const std::shared_ptr<ICommandExecutionCtx>& a,
                        const std::shared_ptr<ICommandExecutionCtx>& b) const {
            return a->GetCmdSn() - *m_NextCmdSn < b->GetCmdSn() - *m_NextCmdSn;
        }
    };

    // Whether an ordered command with this CmdSN is waiting; needs m_Mutex held.
    bool IsWaiting(unsigned int cmdSn) const;
    // The session thread's own steps; the first two need m_Mutex held.
    bool IsNextCmdReady() const;
    std::shared_ptr<ICommandExecutionCtx> GetNextCommand();
    std::shared_ptr<ICommandExecutionCtx> WaitForCommand();
    void HandleCommands();
    // Records the failure and fails every waiting command's connection.
    void Terminate(std::exception& e);

    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const std::shared_ptr<CCmdSnCounter> m_Counter;

    mutable boost::mutex m_Mutex;
    boost::condition_variable m_WakeUp;  // a command was queued, or the session is stopping
    synch::completion_port_t m_Failure;  // the session thread's failure
    unsigned int m_NextCmdSn;            // guarded by m_Mutex
    std::set<std::shared_ptr<ICommandExecutionCtx>, SCommandsSnComparer>
        m_OrderedCommands;  // guarded by m_Mutex
    std::deque<std::shared_ptr<ICommandExecutionCtx>>
        m_ImmediateCommands;  // guarded by m_Mutex; an empty entry stops the thread
    // Set by the destructor: the thread stops once the immediate commands are done. A flag
    // rather than a queued marker, so that the destructor cannot fail.
    bool m_Stopping = false;  // guarded by m_Mutex

    std::unique_ptr<synch::thread_t> m_Thread;  // last: starts once everything else exists
};

}  // namespace iscsilib::target
