// synch::event_loop_t: one thread running one Asio io_context ("iSCSI loop N"). Connections
// given to a loop at accept are served on it alone: their sockets, their receive and send
// state, and whatever runs in their handlers. Any thread may post work to a loop; posting
// never blocks; work posted to a stopped loop is dropped unrun. Stop ends the loop's thread;
// the owner stops the loop before it lets the last reference go, so the object may then be
// destroyed on any thread but its own. Handlers still queued are destroyed unrun, on the thread
// that destroys the loop.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "iscsilib/support/Thread.h"

namespace iscsilib::synch {

class event_loop_t {
public:
    explicit event_loop_t(const std::string& name);
    ~event_loop_t();
    // Stops running handlers and joins the thread; at most once, never from the loop itself.
    void Stop();
    event_loop_t(const event_loop_t&) = delete;
    event_loop_t& operator=(const event_loop_t&) = delete;

    boost::asio::io_context& Context() { return m_Context; }
    // Any thread: runs job on the loop later, never inside the caller.
    void Post(std::function<void()> job);
    // True on the thread of any loop.
    static bool OnAnyLoop();
    // True on the loop's own thread.
    bool IsCurrent() const {
        return const_cast<boost::asio::io_context&>(m_Context)
            .get_executor()
            .running_in_this_thread();
    }

private:
    boost::asio::io_context m_Context;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> m_Work;
    std::unique_ptr<thread_t> m_Thread;  // last: starts once the context exists
};

}  // namespace iscsilib::synch
