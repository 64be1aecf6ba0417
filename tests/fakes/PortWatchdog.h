// CPortWatchdog: fails a connection's or session's failure port if a test has not finished
// within its time, so that every thread blocked on the port's queues and waits comes back and
// the test fails instead of hanging.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>

namespace iscsilib::fakes {

class CPortWatchdog {
public:
    explicit CPortWatchdog(std::shared_ptr<synch::failure_port_t> port,
                           std::chrono::milliseconds limit = std::chrono::seconds(10))
        : m_Thread([this, port = std::move(port), limit] {
              std::unique_lock<std::mutex> lock(m_Mutex);
              if (!m_Done.wait_for(lock, limit, [this] { return m_Finished; })) {
                  port->OnFailed("Test watchdog.", exc::CRuntimeExc("Test took too long."));
              }
          }) {}
    ~CPortWatchdog() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Finished = true;
        }
        m_Done.notify_all();
        m_Thread.join();
    }
    CPortWatchdog(const CPortWatchdog&) = delete;
    CPortWatchdog& operator=(const CPortWatchdog&) = delete;

private:
    std::mutex m_Mutex;
    std::condition_variable m_Done;
    bool m_Finished = false;  // guarded by m_Mutex
    std::thread m_Thread;     // last, so it starts after the members it uses
};

}  // namespace iscsilib::fakes
