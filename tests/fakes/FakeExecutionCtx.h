// Fakes for session tests: CExecutionJournal records, in order, what a session did with its
// contexts; CFakeExecutionCtx is a command context that records its execution or termination,
// can hold the session thread until released, and can fail. All waits are bounded.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>
#include <string>
#include <vector>

#include "iscsilib/session/ICommandExecutionCtx.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/WorkerPool.h"

namespace iscsilib::target {

class CExecutionJournal {
public:
    void Record(const std::string& event) {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Events.push_back(event);
        }
        m_Changed.notify_all();
    }
    std::vector<std::string> Events() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Events;
    }
    // True when at least count events are recorded within the timeout.
    bool WaitForEvents(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Events.size() >= count; });
    }

private:
    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    std::vector<std::string> m_Events;  // guarded by m_Mutex
};

class CFakeExecutionCtx : public ICommandExecutionCtx,
                          public std::enable_shared_from_this<CFakeExecutionCtx> {
public:
    // Execute records label; Terminate records "label terminated: <message>".
    CFakeExecutionCtx(std::shared_ptr<CExecutionJournal> journal,
                      std::string label,
                      unsigned int cmdSn,
                      bool immediate = false)
        : m_Journal(std::move(journal)),
          m_Label(std::move(label)),
          m_CmdSn(cmdSn),
          m_Immediate(immediate) {}

    static std::shared_ptr<CFakeExecutionCtx> Make(std::shared_ptr<CExecutionJournal> journal,
                                                   std::string label,
                                                   unsigned int cmdSn,
                                                   bool immediate = false) {
        return std::make_shared<CFakeExecutionCtx>(std::move(journal), std::move(label), cmdSn,
                                                   immediate);
    }

    // Call before pushing: Execute then waits (at most 10 s) for Release.
    void HoldUntilReleased() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Hold = true;
    }
    void Release() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Hold = false;
        }
        m_Changed.notify_all();
    }
    bool WaitUntilStarted(std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Changed.wait_for(lock, timeout, [&] { return m_Started; });
    }
    // Call before pushing: the session schedules it as a SCSI command with this task.
    void MakeScsi(const STaskInfo& info) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Kind = ECommandKind::Scsi;
        m_Info = info;
    }
    static std::shared_ptr<CFakeExecutionCtx> MakeScsi(std::shared_ptr<CExecutionJournal> journal,
                                                       std::string label,
                                                       unsigned int cmdSn,
                                                       ETaskAttribute attribute,
                                                       unsigned int tag = 0,
                                                       bool immediate = false) {
        auto ctx = Make(std::move(journal), std::move(label), cmdSn, immediate);
        STaskInfo info;
        info.attribute = attribute;
        info.initiatorTaskTag = tag;
        ctx->MakeScsi(info);
        return ctx;
    }
    void SetKind(ECommandKind kind) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Kind = kind;
    }
    bool IsStarted() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Started;
    }

    // Call before pushing: Execute raises exc::CRuntimeExc(message) once it may go on.
    void FailWith(const std::string& message) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_FailMessage = message;
    }

    // What Execute saw; read after the journal shows the execution.
    std::string ThreadName() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_ThreadName;
    }
    std::pair<unsigned int, unsigned int> WindowSeen() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_WindowSeen;
    }

    unsigned int GetCmdSn() const override { return m_CmdSn; }
    bool IsImmediate() const override { return m_Immediate; }
    ECommandKind GetKind() const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Kind;
    }
    STaskInfo GetTaskInfo() const override {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Info;
    }

    // Lets the answer leave at once, then records the label. An aborted context records
    // "label aborted" instead and sends nothing. A SCSI context runs on the session's workers,
    // as a command of a unit that may block does, and reports its end through env.completed.
    void Execute(const SExecutionEnv& env) override {
        if (GetKind() == ECommandKind::Scsi && env.completed) {
            // The job keeps the context alive, as a real command's job does, and leaves the
            // pool to its owner: a pool let go by its own job would detach its threads.
            SExecutionEnv jobEnv = env;
            jobEnv.workers.reset();
            env.workers->Post([self = shared_from_this(), jobEnv] {
                std::exception_ptr failure;
                try {
                    self->Run(jobEnv);
                } catch (...) {
                    failure = std::current_exception();
                }
                jobEnv.completed(failure);
            });
            return;
        }
        Run(env);
    }

    void Run(const SExecutionEnv& env) {
        std::string failure;
        bool aborted = false;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            char name[16] = {};
            pthread_getname_np(pthread_self(), name, sizeof(name));
            m_ThreadName = name;
            env.counter->Get(m_WindowSeen.first, m_WindowSeen.second);
            m_Started = true;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::seconds(10),
                               [&] { return !m_Hold || m_Aborted; });
            failure = m_FailMessage;
            aborted = m_Aborted;
        }
        if (aborted) {
            m_Journal->Record(m_Label + " aborted");
            return;
        }
        if (!failure.empty()) {
            throw exc::CRuntimeExc(failure);
        }
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Answered = true;
        }
        if (env.onAnswerSent) {
            env.onAnswerSent();
        }
        m_Journal->Record(m_Label);
    }

    bool Abort() override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            if (m_Answered) {
                return false;
            }
            m_Aborted = true;
        }
        m_Changed.notify_all();
        return true;
    }

    void Terminate(std::exception& e) override {
        m_Journal->Record(m_Label + " terminated: " + e.what());
    }

private:
    const std::shared_ptr<CExecutionJournal> m_Journal;
    const std::string m_Label;
    const unsigned int m_CmdSn;
    const bool m_Immediate;

    mutable std::mutex m_Mutex;
    std::condition_variable m_Changed;
    bool m_Hold = false;                                 // guarded by m_Mutex
    bool m_Aborted = false;                              // guarded by m_Mutex
    bool m_Answered = false;                             // guarded by m_Mutex
    ECommandKind m_Kind = ECommandKind::Protocol;        // guarded by m_Mutex
    STaskInfo m_Info;                                    // guarded by m_Mutex
    bool m_Started = false;                              // guarded by m_Mutex
    std::string m_FailMessage;                           // guarded by m_Mutex
    std::string m_ThreadName;                            // guarded by m_Mutex
    std::pair<unsigned int, unsigned int> m_WindowSeen;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
