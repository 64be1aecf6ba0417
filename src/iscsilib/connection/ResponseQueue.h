// CResponseQueue: the only way out of one connection. The connection's loop, workers and
// asynchronous units push responses from any thread; the queue stamps each with the
// connection's StatSN, lets it build its PDUs and appends them, in one locked step, to the
// outgoing PDUs that the connection's loop drains, so StatSN grows in sending order. Each push
// tells the connection (its ready handler) that there is something to send. A response may
// carry a callback that runs on the draining thread once its last PDU has been taken. The
// queue counts the bytes it holds, which bound how far the connection reads ahead. It is also
// the connection's failure switch: Terminate records a failure on the connection's port.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/IResponse.h"
#include "iscsilib/connection/StatSnCounter.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/support/AbortableQueue.h"
#include "iscsilib/support/FailurePort.h"

namespace iscsilib::target {

class CResponseQueue {
public:
    CResponseQueue(std::shared_ptr<CStatSnCounter> statSn,
                   std::shared_ptr<synch::failure_port_t> port);
    CResponseQueue(const CResponseQueue&) = delete;
    CResponseQueue& operator=(const CResponseQueue&) = delete;

    // Any thread. An empty response queues the connection's stop marker (an empty PDU
    // pointer): the connection closes once what came before it has been written. onSent, when
    // given, runs on the draining thread once the response's last PDU
    // has been taken from the queue; it is dropped unrun if the connection fails first. Raises
    // the port's failure when the connection has failed; nothing is queued then.
    void Push(std::shared_ptr<IResponse> response, std::function<void()> onSent = nullptr);
    // Any thread: called, outside the queue's locks, after every push that queued PDUs (and
    // after the stop marker); the connection posts its flush from it. Set once, before pushes.
    void SetReadyHandler(std::function<void()> ready);
    // Bytes of the PDUs queued and not taken yet, as they go on the wire.
    std::uint64_t GetQueuedBytes() const { return m_QueuedBytes.load(); }

    // Draining thread only. The next PDU, oldest first; once the queue is empty it raises the
    // port's failure, or returns an empty pointer when the port was signalled without one.
    std::shared_ptr<pdu::CGenericPdu> WaitPop();
    // Draining thread only: the next PDU if one is queued already (false otherwise); an empty
    // pointer is the stop marker, as for WaitPop.
    bool TryPop(std::shared_ptr<pdu::CGenericPdu>& pdu);
    // Records the failure on the connection's port unless one is recorded already; this wakes
    // and ends the connection's threads. Nothing is sent and nothing is dropped from the queue.
    void Terminate(std::exception& e);

    // Any thread, for a connection that a new login replaces: from now on Push drops what it
    // is given (and runs its callback), so that the connection's remaining commands end
    // without answers and without failing the session.
    void Retire();

    // The session's command window, once the connection belongs to one: every PDU carries
    // ExpCmdSN and MaxCmdSN as they are when it leaves the queue, so that a window opened by an
    // earlier answer reaches the initiator with the next one, whichever completed first.
    void SetWindow(std::shared_ptr<ICmdSnCounter> window);

    // The connection's failure port, for waits that must end when the connection does.
    const std::shared_ptr<synch::failure_port_t>& GetPort() const { return m_Port; }

private:
    // Stamps the window into a PDU just taken and runs its response's callback, if it was the
    // response's last.
    void Taken(const std::shared_ptr<pdu::CGenericPdu>& pdu);

    struct SSentCallback {
        const pdu::CGenericPdu* lastPdu;  // the response's last PDU; compared, never followed
        std::function<void()> onSent;
    };

    std::shared_ptr<synch::failure_port_t> m_Port;
    synch::abortable_queue_t<pdu::CGenericPdu> m_Outgoing;  // unbounded; guards itself
    boost::mutex m_Mutex;                      // stamping and queueing one response are one step
    std::shared_ptr<CStatSnCounter> m_StatSn;  // guarded by m_Mutex
    std::deque<SSentCallback> m_Callbacks;     // guarded by m_Mutex; in queue order
    std::shared_ptr<ICmdSnCounter> m_Window;   // guarded by m_Mutex
    std::atomic<bool> m_Retired{false};
    std::function<void()> m_Ready;  // set before the first push
    std::atomic<std::uint64_t> m_QueuedBytes{0};
};

}  // namespace iscsilib::target
