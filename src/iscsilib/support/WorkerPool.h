// CWorkerPool: a fixed set of named worker threads ("iSCSI worker [n]") owned by the server,
// on which the SCSI commands of every session run. Sessions post jobs from their own threads;
// a job never waits for another job, so the pool cannot deadlock itself. Destroying the pool
// runs the jobs already posted, then joins the threads.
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
    void Run();

    boost::mutex m_Mutex;
    boost::condition_variable m_Posted;
    std::deque<std::function<void()>> m_Jobs;  // guarded by m_Mutex
    bool m_Stopping = false;                   // guarded by m_Mutex
    std::vector<std::unique_ptr<synch::thread_t>> m_Threads;
};

}  // namespace iscsilib::target
