// CResponseQueue: the only way out of one connection. The session thread pushes responses; the
// queue stamps each with the connection's StatSN, lets it build its PDUs and hands them, in one
// locked step, to the outgoing PDU queue that the connection's sending thread drains. It is also
// the connection's failure switch: Terminate records a failure on the connection's port.
#pragma once

#include <exception>
#include <memory>

#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/support/AbortableQueue.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/target/common/StatSnCounter.h"
#include "iscsilib/target/session/IResponse.h"

namespace iscsilib::target {

class CResponseQueue {
public:
    CResponseQueue(std::shared_ptr<CStatSnCounter> statSn,
                   std::shared_ptr<synch::completion_port_t> port);
    CResponseQueue(const CResponseQueue&) = delete;
    CResponseQueue& operator=(const CResponseQueue&) = delete;

    // Session thread only. An empty response queues the sending thread's stop marker (an empty
    // PDU pointer). Raises the port's failure when the connection has failed; nothing is queued
    // then.
    void Push(std::shared_ptr<IResponse> response);
    // Sending thread only. The next PDU, oldest first; once the queue is empty it raises the
    // port's failure, or returns an empty pointer when the port was signalled without one.
    std::shared_ptr<pdu::CGenericPdu> WaitPop();
    // Records the failure on the connection's port unless one is recorded already; this wakes
    // and ends the connection's threads. Nothing is sent and nothing is dropped from the queue.
    void Terminate(std::exception& e);

    // The connection's failure port, for waits that must end when the connection does.
    const std::shared_ptr<synch::completion_port_t>& GetPort() const { return m_Port; }

private:
    std::shared_ptr<synch::completion_port_t> m_Port;
    synch::abortable_queue_t<pdu::CGenericPdu> m_Outgoing;  // unbounded; guards itself
    std::shared_ptr<CStatSnCounter> m_StatSn;               // touched by the session thread only
};

}  // namespace iscsilib::target
