// synch::thread_t: a named thread that starts at once. The name is cut to the 15 characters
// that the OS keeps. An exception that leaves the procedure is logged on the "iscsi" section
// and ends the thread. Destroying the object waits for the thread unless Detach() was called.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>
#include <boost/thread/thread.hpp>

namespace iscsilib::synch {

class thread_t {
public:
    thread_t(std::function<void()> procedure, const std::string& name);
    ~thread_t();
    thread_t(const thread_t&) = delete;
    thread_t& operator=(const thread_t&) = delete;

    // True until the procedure has returned or thrown.
    bool IsActive() const;
    // Waits up to the given time for the thread to end; raises exc::CRuntimeExc
    // "Thread [%1] did not stop within [%2] ms." when it has not.
    void WaitForFinishExc(long milliseconds);
    // Lets the thread run on its own; the destructor then does not wait for it. Whatever the
    // thread uses must be kept alive by the procedure itself.
    void Detach();

private:
    struct SState {
        std::string name;
        boost::mutex mutex;
        boost::condition_variable finished;
        bool active = true;  // guarded by mutex
    };

    std::shared_ptr<SState> m_State;
    boost::thread m_Thread;
};

}  // namespace iscsilib::synch
