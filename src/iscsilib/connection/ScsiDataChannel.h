// CScsiDataChannel: the write tasks alive on one connection, by Initiator Task Tag. Write
// commands register their task as they are built and unregister it when they are destroyed;
// the connection's loop hands every Data-Out to the task of its tag. A registration belongs to
// its task: a task that ends after another took over its tag removes nothing.
// Lock order: this channel, then a task (CScsiDataOutTask). No lock is held while data moves.
#pragma once

#include <cstddef>
#include <deque>
#include <map>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/ScsiDataOutTask.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CScsiDataChannel {
public:
    // One Data-Out being read: its task (empty when its data is dropped) and where the data
    // goes.
    struct SDataOut {
        std::shared_ptr<CScsiDataOutTask> task;
        CScsiDataOutTask::SSink sink;
    };

    CScsiDataChannel() = default;
    CScsiDataChannel(const CScsiDataChannel&) = delete;
    CScsiDataChannel& operator=(const CScsiDataChannel&) = delete;

    // Replaces a task registered before under the same tag. After Close, the task is closed
    // at once.
    void RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task, unsigned int tag);
    // Removes the task's own registration; nothing happens when the tag now belongs to another
    // task. The tag of an aborted task is remembered, so that Data-Out the initiator sent
    // before it learnt of the abort is dropped instead of ending the connection.
    void UnregisterInitiatorTask(const CScsiDataOutTask& task, unsigned int tag, bool aborted);
    // Connection's loop, for a Data-Out whose header has been read: finds its task and where
    // its data goes (see CScsiDataOutTask::BeginDataOut); for the tag of an aborted task the
    // data is dropped. Raises exc::CRuntimeExc "Invalid initiator task tag [%1]." when there
    // is no task, and passes on the task's errors.
    SDataOut BeginDataOut(const pdu::CScsiDataOutPacket& packet, std::size_t length);
    // Connection's loop, once the data segment is in.
    static void EndDataOut(const SDataOut& dataOut);
    // Both steps for a Data-Out read whole.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);
    // The connection has closed: every registered write, and every one registered later, ends
    // its wait for data.
    void Close();

private:
    // How many tags of aborted tasks are remembered.
    static constexpr std::size_t kAbortedTags = 1024;

    boost::mutex m_Mutex;
    std::map<unsigned int, std::shared_ptr<CScsiDataOutTask>> m_Tasks;  // guarded by m_Mutex
    std::deque<unsigned int> m_AbortedTags;                             // guarded by m_Mutex
    bool m_Closed = false;                                              // guarded by m_Mutex
};

}  // namespace iscsilib::target
