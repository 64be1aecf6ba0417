// synch::abortable_queue_t: a queue between producers and one consumer that a failure port
// can abort. WaitPop hands out what was queued, oldest first, even after the port failed; once
// the queue is empty it raises the port's failure, or returns an empty element if the port was
// only signalled. The port wakes a waiting consumer at once through a trigger sink; each wait
// is also bounded by rounds of enQueueConditionTimeout milliseconds.
#pragma once

#include <cstddef>
#include <deque>
#include <limits>
#include <memory>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/condition_variable.hpp>
#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/support/FailurePort.h"

namespace iscsilib::synch {

class CAbortableQueueBase {
public:
    static long enQueueConditionTimeout;  // milliseconds
};

template <class T, class Ptr = std::shared_ptr<T>>
class queue_sender_t {
public:
    virtual ~queue_sender_t() = default;
    virtual void Push(Ptr item) = 0;
};

template <class T, class Ptr = std::shared_ptr<T>>
class abortable_queue_t : public queue_sender_t<T, Ptr>, public CAbortableQueueBase {
public:
    abortable_queue_t(std::shared_ptr<failure_port_t> port,
                      std::size_t capacity = std::numeric_limits<std::size_t>::max())
        : m_Target(std::make_shared<SCondVarTarget>()),
          m_Port(std::move(port)),
          m_Capacity(capacity) {
        m_Registration = boost_condvar_trigger_sink::AddToFailurePort(m_Target, m_Port);
    }

    // Appends the item (an empty one is valid); raises the port's failure instead if it failed.
    void Push(Ptr item) override {
        boost::unique_lock<boost::mutex> lock(m_Target->mutex);
        while (m_Items.size() >= m_Capacity) {
            m_Port->CheckForErrorsExc();
            m_Target->condition.timed_wait(
                lock, boost::posix_time::milliseconds(enQueueConditionTimeout));
        }
        m_Port->CheckForErrorsExc();
        m_Items.push_back(std::move(item));
        m_Target->condition.notify_all();
    }

    // Appends several items in one locked step.
    template <class It>
    void PushRange(It first, It last) {
        boost::unique_lock<boost::mutex> lock(m_Target->mutex);
        m_Port->CheckForErrorsExc();
        m_Items.insert(m_Items.end(), first, last);
        m_Target->condition.notify_all();
    }

    // Takes the oldest item if there is one (an empty element included); never waits.
    bool TryPop(Ptr& item) {
        boost::lock_guard<boost::mutex> lock(m_Target->mutex);
        if (m_Items.empty()) {
            return false;
        }
        item = std::move(m_Items.front());
        m_Items.pop_front();
        m_Target->condition.notify_all();
        return true;
    }

    Ptr WaitPop() {
        boost::unique_lock<boost::mutex> lock(m_Target->mutex);
        while (m_Items.empty()) {
            if (m_Port->IsSignaled()) {
                m_Port->CheckForErrorsExc();
                return Ptr();
            }
            ++m_Waiting;
            m_Target->condition.timed_wait(
                lock, boost::posix_time::milliseconds(enQueueConditionTimeout));
            --m_Waiting;
        }
        Ptr item = std::move(m_Items.front());
        m_Items.pop_front();
        m_Target->condition.notify_all();
        return item;
    }

    // Consumers blocked in WaitPop: the state in which a waiter can be seen.
    std::size_t GetWaitingConsumers() const {
        boost::lock_guard<boost::mutex> lock(m_Target->mutex);
        return m_Waiting;
    }

private:
    std::shared_ptr<SCondVarTarget> m_Target;  // the lock and condition of the queue
    std::shared_ptr<failure_port_t> m_Port;
    std::unique_ptr<trigger_sink_registration_t> m_Registration;
    std::size_t m_Capacity;
    std::deque<Ptr> m_Items;    // guarded by m_Target->mutex
    std::size_t m_Waiting = 0;  // guarded by m_Target->mutex
};

}  // namespace iscsilib::synch
