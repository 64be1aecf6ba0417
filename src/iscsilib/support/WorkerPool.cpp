#include "iscsilib/support/WorkerPool.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/thread.hpp>

#include "iscsilib/support/Util.h"

namespace iscsilib::target {

namespace {

// The pool whose worker runs on this thread, if any.
thread_local const void* t_Pool = nullptr;

}  // namespace

CWorkerPool::CWorkerPool(unsigned int threads) : m_State(std::make_shared<SState>()) {
    const unsigned int count = threads != 0 ? threads : DefaultThreadCount();
    m_Threads.reserve(count);
    try {
        for (unsigned int i = 0; i < count; ++i) {
            m_Threads.push_back(std::make_unique<synch::thread_t>(
                [state = m_State] { Run(state); },
                util::str_format("iSCSI worker [%1]", {util::str(i)})));
        }
    } catch (...) {
        Stop();
        throw;  // the threads started so far are joined as m_Threads goes
    }
}

CWorkerPool::~CWorkerPool() {
    Stop();
    if (t_Pool == m_State.get()) {
        // The last holder let the pool go inside one of its own jobs: the threads finish the
        // jobs posted so far on their own, keeping the state they share.
        for (auto& thread : m_Threads) {
            thread->Detach();
        }
    }
    m_Threads.clear();  // joins every thread once the queue is empty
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
    // pool is larger than the number of cores.
    return std::max(4u, 2 * boost::thread::hardware_concurrency());
}

void CWorkerPool::Post(std::function<void()> job) {
    {
        boost::lock_guard<boost::mutex> lock(m_State->mutex);
        m_State->jobs.push_back(std::move(job));
    }
    m_State->posted.notify_one();
}

void CWorkerPool::Run(const std::shared_ptr<SState>& state) {
    t_Pool = state.get();
    for (;;) {
        std::function<void()> job;
        {
            boost::unique_lock<boost::mutex> lock(state->mutex);
            // Woken by every post and by the destructor.
            state->posted.wait(lock, [&state] { return state->stopping || !state->jobs.empty(); });
            if (state->jobs.empty()) {
                return;
            }
            job = std::move(state->jobs.front());
            state->jobs.pop_front();
        }
        try {
            job();
        } catch (...) {
            // Jobs do not throw; should one, whatever it threw never ends a worker.
        }
    }
}

}  // namespace iscsilib::target
