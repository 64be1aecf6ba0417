// synch::failure_port_t: the failure flag of a connection or a session. It keeps the first
// failure and raises it again to whoever checks; it can also be signalled without a failure.
// Trigger sinks (callbacks) registered with the port run, outside the port's lock, when it is
// failed or signalled, so that waiters elsewhere wake at once.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/ExcBase.h"

namespace iscsilib::synch {

class failure_port_t {
public:
    using sink_t = std::function<void()>;

    failure_port_t() = default;
    failure_port_t(const failure_port_t&) = delete;
    failure_port_t& operator=(const failure_port_t&) = delete;

    // Records the failure (with text added to its trace) unless one is recorded already, then
    // runs the sinks.
    void OnFailed(const std::string& text, const std::exception& e);
    // Marks the port as signalled without a failure, then runs the sinks.
    void Signal();

    bool HasFails() const;
    // The recorded failure, with the text of OnFailed in its trace; empty when there is none.
    std::shared_ptr<const exc::exc_base_t> GetFailure() const;
    // True once failed or signalled.
    bool IsSignaled() const;
    // Raises the recorded failure, if any.
    void CheckForErrorsExc() const;

    // Registers a sink; it runs at once if the port is signalled already. Returns its id.
    std::uint64_t AddSink(sink_t sink);
    void RemoveSink(std::uint64_t id);

private:
    void RunSinks();

    mutable boost::mutex m_Mutex;
    std::shared_ptr<exc::exc_base_t> m_Failure;                // guarded by m_Mutex
    bool m_Signaled = false;                                   // guarded by m_Mutex
    std::map<std::uint64_t, std::shared_ptr<sink_t>> m_Sinks;  // guarded by m_Mutex
    std::uint64_t m_NextSinkId = 1;                            // guarded by m_Mutex
};

// Keeps a sink registered for its own lifetime.
class trigger_sink_registration_t {
public:
    trigger_sink_registration_t(std::shared_ptr<failure_port_t> port, failure_port_t::sink_t sink);
    ~trigger_sink_registration_t();
    trigger_sink_registration_t(const trigger_sink_registration_t&) = delete;
    trigger_sink_registration_t& operator=(const trigger_sink_registration_t&) = delete;

private:
    std::shared_ptr<failure_port_t> m_Port;
    std::uint64_t m_Id;
};

// A condition variable (with the mutex its waiters use) that the port notifies on failure.
struct SCondVarTarget {
    boost::mutex mutex;
    boost::condition_variable condition;
};

struct boost_condvar_trigger_sink {
    // Notifies all waiters of target whenever the port fails or is signalled. The target is
    // kept alive by the registration, so the port never touches a destroyed condition.
    static std::unique_ptr<trigger_sink_registration_t> AddToFailurePort(
        const std::shared_ptr<SCondVarTarget>& target, const std::shared_ptr<failure_port_t>& port);
};

}  // namespace iscsilib::synch
