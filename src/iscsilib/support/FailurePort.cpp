/*
 * Latches one failure or a bare signal and tells the registered sinks about it. State changes
 * happen under the port's mutex, while sinks run and failures are thrown after it is released. A
 * sink registered late is run at once by AddSink, so no signal is missed.
 */
#include "iscsilib/support/FailurePort.h"

#include <vector>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::synch {

void failure_port_t::OnFailed(const std::string& text, const std::exception& e) {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        // A later failure changes nothing and does not run the sinks again.
        if (m_Failure) {
            return;
        }
        if (const auto* base = dynamic_cast<const exc::exc_base_t*>(&e)) {
            // The port needs its own copy because it outlives the caller's handling of e.
            m_Failure = base->Clone();
        } else {
            m_Failure = std::make_shared<exc::CRuntimeExc>(e.what());
        }
        m_Failure->AddTraceRegenExc(text);
        m_Signaled = true;
    }
    RunSinks();
}

void failure_port_t::Signal() {
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Signaled = true;
    }
    RunSinks();
}

bool failure_port_t::HasFails() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return static_cast<bool>(m_Failure);
}

std::shared_ptr<const exc::exc_base_t> failure_port_t::GetFailure() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Failure;
}

bool failure_port_t::IsSignaled() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Signaled;
}

void failure_port_t::CheckForErrorsExc() const {
    std::shared_ptr<exc::exc_base_t> failure;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        failure = m_Failure;
    }
    if (failure) {
        failure->Generate();
    }
}

std::uint64_t failure_port_t::AddSink(sink_t sink) {
    auto shared = std::make_shared<sink_t>(std::move(sink));
    bool signaled;
    std::uint64_t id;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        id = m_NextSinkId++;
        m_Sinks.emplace(id, shared);
        // Read under the same lock as the insertion: a concurrent signal is seen here or finds the
        // sink in the map. Both can happen, so a sink must tolerate running twice.
        signaled = m_Signaled;
    }
    if (signaled) {
        (*shared)();
    }
    return id;
}

// Does not wait for a running sink; one already copied by RunSinks may still run after this
// returns.
void failure_port_t::RemoveSink(std::uint64_t id) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Sinks.erase(id);
}

void failure_port_t::RunSinks() {
    // The shared pointers keep sinks alive once the lock is gone. Calling them under m_Mutex could
    // deadlock: a queue's WaitPop holds its target mutex while asking the port, and the condition
    // sink takes that same mutex.
    std::vector<std::shared_ptr<sink_t>> sinks;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        for (const auto& entry : m_Sinks) {
            sinks.push_back(entry.second);
        }
    }
    for (const auto& sink : sinks) {
        (*sink)();
    }
}

trigger_sink_registration_t::trigger_sink_registration_t(std::shared_ptr<failure_port_t> port,
                                                         failure_port_t::sink_t sink)
    : m_Port(std::move(port)), m_Id(m_Port->AddSink(std::move(sink))) {}

trigger_sink_registration_t::~trigger_sink_registration_t() {
    m_Port->RemoveSink(m_Id);
}

// Since the sink locks the target's mutex, a thread holding that mutex must not fail or signal the
// port.
std::unique_ptr<trigger_sink_registration_t> boost_condvar_trigger_sink::AddToFailurePort(
    const std::shared_ptr<SCondVarTarget>& target, const std::shared_ptr<failure_port_t>& port) {
    return std::make_unique<trigger_sink_registration_t>(port, [target]() {
        // Taking the waiters' mutex orders the notification after a waiter's check of the port,
        // so the wake-up cannot fall between its check and its wait.
        boost::lock_guard<boost::mutex> lock(target->mutex);
        target->condition.notify_all();
    });
}

}  // namespace iscsilib::synch
