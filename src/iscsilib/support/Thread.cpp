/*
 * Runs a procedure on a boost::thread and reports its end through a shared state. The thread holds
 * its own reference to that state, so after Detach() it can still set the flag and notify when the
 * thread_t is gone. WaitForFinishExc waits for that flag with a deadline and then joins; the
 * destructor joins without one.
 */
#include "iscsilib/support/Thread.h"

#include <pthread.h>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/thread_time.hpp>

#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::synch {
namespace {

// Linux keeps 15 characters of a thread's name and the terminating zero.
void SetCurrentThreadName(const std::string& name) {
    pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
}

}  // namespace

thread_t::thread_t(std::function<void()> procedure, const std::string& name)
    : m_State(std::make_shared<SState>()) {
    m_State->name = name;
    auto state = m_State;
    m_Thread = boost::thread([state, procedure = std::move(procedure)]() {
        SetCurrentThreadName(state->name);
        // An exception that left the thread function would terminate the whole process.
        try {
            procedure();
        } catch (const std::exception& e) {
            IscsiLog().err(util::str_format("Thread [%1] has failed.", {state->name}), e);
        } catch (...) {
            IscsiLog().err(
                util::str_format("Thread [%1] has failed with an unknown error.", {state->name}));
        }
        // Changing the flag under the mutex keeps a waiter from testing it and then missing the
        // notification.
        boost::lock_guard<boost::mutex> lock(state->mutex);
        state->active = false;
        state->finished.notify_all();
    });
}

thread_t::~thread_t() {
    if (m_Thread.joinable()) {
        // The procedure may itself destroy this object, and a thread cannot join itself.
        if (m_Thread.get_id() == boost::this_thread::get_id()) {
            m_Thread.detach();
        } else {
            m_Thread.join();
        }
    }
}

bool thread_t::IsActive() const {
    boost::lock_guard<boost::mutex> lock(m_State->mutex);
    return m_State->active;
}

void thread_t::WaitForFinishExc(long milliseconds) {
    {
        boost::unique_lock<boost::mutex> lock(m_State->mutex);
        const auto deadline =
            boost::get_system_time() + boost::posix_time::milliseconds(milliseconds);
        const bool ended =
            m_State->finished.timed_wait(lock, deadline, [this] { return !m_State->active; });
        if (!ended) {
            throw exc::CRuntimeExc("Thread [%1] did not stop within [%2] ms.", m_State->name,
                                   milliseconds);
        }
    }
    if (m_Thread.joinable()) {
        // The flag is cleared as the thread's last step, so this join is short.
        m_Thread.join();
    }
}

void thread_t::Detach() {
    if (m_Thread.joinable()) {
        m_Thread.detach();
    }
}

}  // namespace iscsilib::synch
