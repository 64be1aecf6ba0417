// CWorkerPool: the named worker threads ("iSCSI worker [n]") owned by the server, on which the
// SCSI commands of units that may block run, for every session. Any thread posts jobs; a job
// never waits for another job, so the pool cannot deadlock itself. Threads start when a job
// finds none idle, up to the pool's size, and a thread idle for the keep-alive time ends:
// units that never block (asynchronous ones) leave the pool empty. Destroying the pool runs
// the jobs already posted, then waits for the threads to end (or, when a job itself let the
// pool go, lets them finish on their own).
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

namespace iscsilib::target {

class CWorkerPool {
public:
    static constexpr std::chrono::milliseconds kDefaultKeepAlive{1000};

    // threads 0: twice the machine's cores, at least 4. No thread starts before a job comes.
    explicit CWorkerPool(unsigned int threads = 0,
                         std::chrono::milliseconds keepAlive = kDefaultKeepAlive);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Any thread; never blocks. A job must not throw.
    void Post(std::function<void()> job);
    // The threads running now (busy or idle).
    std::size_t GetThreadCount() const;
    // The most threads the pool starts.
    unsigned int GetLimit() const { return m_Limit; }

    static unsigned int DefaultThreadCount();

private:
    // Shared with the threads, which may outlive the pool when its last holder is a job.
    struct SState {
        boost::mutex mutex;
        boost::condition_variable posted;
        boost::condition_variable ended;         // a thread ended
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        unsigned int running = 0;                // threads started and not ended; by mutex
        unsigned int idle = 0;                   // threads waiting for a job; by mutex
        unsigned int claimed = 0;                // idle threads a post has woken; by mutex
        unsigned int named = 0;                  // threads started so far, for names; by mutex
        bool stopping = false;                   // guarded by mutex
        std::chrono::milliseconds keepAlive{0};
    };

    static void Run(const std::shared_ptr<SState>& state);
    void Stop();

    const std::shared_ptr<SState> m_State;
    const unsigned int m_Limit;
};

}  // namespace iscsilib::target
