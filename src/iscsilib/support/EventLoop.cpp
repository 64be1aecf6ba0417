#include "iscsilib/support/EventLoop.h"

#include <boost/asio/post.hpp>

#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::synch {
namespace {

thread_local bool t_OnLoop = false;

}  // namespace

bool event_loop_t::OnAnyLoop() {
    return t_OnLoop;
}

event_loop_t::event_loop_t(const std::string& name)
    : m_Context(1), m_Work(boost::asio::make_work_guard(m_Context)) {
    m_Thread = std::make_unique<thread_t>(
        [this] {
            t_OnLoop = true;
            // A handler that throws is a fault of the library; the loop logs it and goes on
            // serving its other connections.
            for (;;) {
                try {
                    m_Context.run();
                    return;
                } catch (const std::exception& e) {
                    IscsiLog().err("An event loop handler failed.", e);
                } catch (...) {
                    IscsiLog().err("An event loop handler failed with an unknown exception.");
                }
            }
        },
        name);
}

event_loop_t::~event_loop_t() {
    Stop();
}

void event_loop_t::Stop() {
    if (!m_Thread) {
        return;
    }
    m_Work.reset();
    m_Context.stop();
    if (IsCurrent()) {
        m_Thread->Detach();  // a fault of the owner; the thread ends once this handler returns
    }
    m_Thread.reset();  // joins
}

void event_loop_t::Post(std::function<void()> job) {
    boost::asio::post(m_Context, std::move(job));
}

}  // namespace iscsilib::synch
