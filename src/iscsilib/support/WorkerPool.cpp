#include "iscsilib/support/WorkerPool.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include "iscsilib/support/Util.h"

namespace iscsilib::target {

CWorkerPool::CWorkerPool(unsigned int threads) {
    const unsigned int count = threads != 0 ? threads : DefaultThreadCount();
    m_Threads.reserve(count);
    try {
        for (unsigned int i = 0; i < count; ++i) {
            m_Threads.push_back(std::make_unique<synch::thread_t>(
                [this] { Run(); }, util::str_format("iSCSI worker [%1]", {util::str(i)})));
        }
    } catch (...) {
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            m_Stopping = true;
        }
        m_Posted.notify_all();
        throw;  // the threads started so far are joined as m_Threads goes
    }
}

CWorkerPool::~CWorkerPool() {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Stopping = true;
    }
    m_Posted.notify_all();
    m_Threads.clear();  // joins every thread once the queue is empty
}

unsigned int CWorkerPool::DefaultThreadCount() {
    // Commands spend much of their time waiting for a unit or for write data, so the pool is
    // larger than the number of cores.
    return std::max(4u, 2 * boost::thread::hardware_concurrency());
}

void CWorkerPool::Post(std::function<void()> job) {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Jobs.push_back(std::move(job));
    }
    m_Posted.notify_one();
}

void CWorkerPool::Run() {
    for (;;) {
        std::function<void()> job;
        {
            boost::unique_lock<boost::mutex> lock(m_Mutex);
            // Woken by every post and by the destructor.
            m_Posted.wait(lock, [this] { return m_Stopping || !m_Jobs.empty(); });
            if (m_Jobs.empty()) {
                return;
            }
            job = std::move(m_Jobs.front());
            m_Jobs.pop_front();
        }
        job();
    }
}

}  // namespace iscsilib::target
