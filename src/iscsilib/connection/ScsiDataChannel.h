// CScsiDataChannel: the write tasks alive on one connection, by Initiator Task Tag. The
// receiving thread registers tasks as it builds write commands and hands every Data-Out PDU to
// the task of its tag; commands unregister their task when they are destroyed.
// Lock order: this channel, then a task (CScsiDataOutTask), then the outgoing PDU queue.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::target {

class CScsiDataOutTask;

class CScsiDataChannel {
public:
    CScsiDataChannel() = default;
    CScsiDataChannel(const CScsiDataChannel&) = delete;
    CScsiDataChannel& operator=(const CScsiDataChannel&) = delete;

    // Replaces a task registered before under the same tag.
    void RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task, unsigned int tag);
    // Nothing happens when no task is registered under the tag. The tag of an aborted task is
    // remembered, so that Data-Out the initiator sent before it learnt of the abort is
    // discarded instead of ending the connection.
    void UnregisterInitiatorTask(unsigned int tag, bool aborted = false);
    // The receiving thread has read an ABORT TASK for tag: Data-Out for it is discarded from now
    // on, even while the session has not yet acted on the abort, so that the write cannot
    // complete with data the initiator sent after it gave the task up.
    void DiscardDataOut(unsigned int tag);
    // Stores the PDU's data in the task of its Initiator Task Tag (under the channel lock).
    // Discards it for an aborted task; raises exc::CRuntimeExc "Invalid initiator task tag
    // [%1]." when there is no task, and passes on the task's errors.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);
    // The same for a Data-Out whose header alone has been read: the data segment is read from
    // device into the task's write data (see CScsiDataOutTask::ReceiveDataOut), or read and
    // dropped for an aborted task.
    void ReceiveDataOut(const pdu::CScsiDataOutPacket& packet, io::io_dev_t& device);

private:
    boost::mutex m_Mutex;
    // How many tags of aborted tasks are remembered.
    static constexpr std::size_t kAbortedTags = 1024;

    std::map<unsigned int, std::shared_ptr<CScsiDataOutTask>> m_Tasks;  // guarded by m_Mutex
    std::deque<unsigned int> m_AbortedTags;                             // guarded by m_Mutex
};

}  // namespace iscsilib::target
