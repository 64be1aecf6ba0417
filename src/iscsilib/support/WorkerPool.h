// CWorkerPool: a fixed set of named worker threads ("iSCSI worker [n]") owned by the server,
// on which the SCSI commands of units that may block run, for every session. Any thread posts
// jobs; a job never waits for another job, so the pool cannot deadlock itself. Destroying the
// pool runs the jobs already posted, then joins the threads (or, when a job itself let the
// pool go, lets them finish on their own).
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/support/Thread.h"

namespace iscsilib::target {

class CWorkerPool {
public:
    // threads 0: twice the machine's cores, at least 4.
    explicit CWorkerPool(unsigned int threads = 0);
    ~CWorkerPool();
    CWorkerPool(const CWorkerPool&) = delete;
    CWorkerPool& operator=(const CWorkerPool&) = delete;

    // Any thread; never blocks. A job must not throw.
    void Post(std::function<void()> job);
    std::size_t GetThreadCount() const { return m_Threads.size(); }

    static unsigned int DefaultThreadCount();

private:
    // Shared with the threads, which may outlive the pool when its last holder is a job.
    struct SState {
        boost::mutex mutex;
        boost::condition_variable posted;
        std::deque<std::function<void()>> jobs;  // guarded by mutex
        bool stopping = false;                   // guarded by mutex
    };

    static void Run(const std::shared_ptr<SState>& state);
    void Stop();

    const std::shared_ptr<SState> m_State;
    std::vector<std::unique_ptr<synch::thread_t>> m_Threads;
};

}  // namespace iscsilib::target
