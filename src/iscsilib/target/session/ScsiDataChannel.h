// CScsiDataChannel: the write tasks alive on one connection, by Initiator Task Tag. The
// receiving thread registers tasks as it builds write commands and hands every Data-Out PDU to
// the task of its tag; commands unregister their task when they are destroyed.
// Lock order: this channel, then a task (CScsiDataOutTask), then the outgoing PDU queue.
#pragma once

#include <map>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CScsiDataOutTask;

class CScsiDataChannel {
public:
    CScsiDataChannel() = default;
    CScsiDataChannel(const CScsiDataChannel&) = delete;
    CScsiDataChannel& operator=(const CScsiDataChannel&) = delete;

    // Replaces a task registered before under the same tag.
    void RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task, unsigned int tag);
    // Nothing happens when no task is registered under the tag.
    void UnregisterInitiatorTask(unsigned int tag);
    // Stores the PDU's data in the task of its Initiator Task Tag (under the channel lock).
    // Raises exc::CRuntimeExc "Invalid initiator task tag [%1]." when there is none, and
    // passes on the task's errors.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);

private:
    boost::mutex m_Mutex;
    std::map<unsigned int, std::shared_ptr<CScsiDataOutTask>> m_Tasks;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
