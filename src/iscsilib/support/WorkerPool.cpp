#include "iscsilib/support/WorkerPool.h"

#include <algorithm>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>
#include <boost/thread/thread_time.hpp>

#include "iscsilib/support/Thread.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

namespace {

// The pool whose worker runs on this thread, if any.
thread_local const void* t_Pool = nullptr;

}  // namespace

CWorkerPool::CWorkerPool(unsigned int threads, std::chrono::milliseconds keepAlive)
    : m_State(std::make_shared<SState>()), m_Limit(threads != 0 ? threads : DefaultThreadCount()) {
    m_State->keepAlive = keepAlive;
}

CWorkerPool::~CWorkerPool() {
    Stop();
    if (t_Pool == m_State.get()) {
        // The last holder let the pool go inside one of its own jobs: the threads finish the
        // jobs posted so far on their own, keeping the state they share.
        return;
    }
    boost::unique_lock<boost::mutex> lock(m_State->mutex);
    m_State->ended.wait(lock, [this] { return m_State->running == 0; });
}

void CWorkerPool::Stop() {
    {
        boost::lock_guard<boost::mutex> lock(m_State->mutex);
        m_State->stopping = true;
    }
    m_State->posted.notify_all();
}

unsigned int CWorkerPool::DefaultThreadCount() {
    // Commands of units that may block spend much of their time waiting for the unit, so the
    // pool may grow larger than the number of cores.
    return std::max(4u, 2 * boost::thread::hardware_concurrency());
}

std::size_t CWorkerPool::GetThreadCount() const {
    boost::lock_guard<boost::mutex> lock(m_State->mutex);
    return m_State->running;
}

void CWorkerPool::Post(std::function<void()> job) {
    bool wake = false;
    bool start = false;
    unsigned int number = 0;
    {
        boost::lock_guard<boost::mutex> lock(m_State->mutex);
        m_State->jobs.push_back(std::move(job));
        if (m_State->idle > m_State->claimed) {
            ++m_State->claimed;  // that thread is taken, the next post looks further
            wake = true;
        } else if (m_State->running < m_Limit) {
            ++m_State->running;
            number = m_State->named++;
            start = true;
        }
        // Else every thread is busy: the job waits for the first that is done.
    }
    if (wake) {
        m_State->posted.notify_one();
    }
    if (start) {
        try {
            synch::thread_t thread([state = m_State] { Run(state); },
                                   util::str_format("iSCSI worker [%1]", {util::str(number)}));
            thread.Detach();  // it keeps the state; the pool waits for it through running
        } catch (...) {
            // No thread could be started: the job waits for a running thread, or for the
            // thread the next post starts.
            boost::lock_guard<boost::mutex> lock(m_State->mutex);
            --m_State->running;
            m_State->ended.notify_all();
        }
    }
}

void CWorkerPool::Run(const std::shared_ptr<SState>& state) {
    t_Pool = state.get();
    boost::unique_lock<boost::mutex> lock(state->mutex);
    for (;;) {
        if (!state->jobs.empty()) {
            std::function<void()> job = std::move(state->jobs.front());
            state->jobs.pop_front();
            lock.unlock();
            try {
                job();
            } catch (...) {
                // Jobs do not throw; should one, whatever it threw never ends a worker.
            }
            job = nullptr;  // what the job holds goes before the lock is taken again
            lock.lock();
            continue;
        }
        if (state->stopping) {
            break;
        }
        ++state->idle;
        const bool woken = state->posted.timed_wait(
            lock,
            boost::get_system_time() + boost::posix_time::milliseconds(state->keepAlive.count()),
            [&state] { return state->claimed > 0 || state->stopping; });
        --state->idle;
        if (state->claimed > 0) {
            --state->claimed;
            continue;  // the job it was woken for, unless a busy thread took it first
        }
        if (!woken && state->jobs.empty()) {
            break;  // idle for the keep-alive time
        }
    }
    --state->running;
    state->ended.notify_all();
}

}  // namespace iscsilib::target
