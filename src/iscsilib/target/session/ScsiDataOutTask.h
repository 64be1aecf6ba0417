// CScsiDataOutTask: collects the write data of one SCSI write: the immediate data of its command
// PDU, then the Data-Out PDUs that the receiving thread hands over through the connection's data
// channel. The session thread waits in WaitAllDataReceived, asking for what is missing with one
// R2T at a time, until the whole Expected Data Transfer Length has arrived or the connection
// fails. Lock order: data channel, then this task, then the outgoing queue.
#pragma once

#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/Array.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/target/common/TargetTransferTagAllocator.h"
#include "iscsilib/target/session/ICmdSnCounter.h"
#include "iscsilib/target/session/ResponseQueue.h"

namespace iscsilib::target {

class CScsiDataOutTask {
public:
    // Largest range one R2T asks for.
    static constexpr unsigned int kMaxR2tLength = 65536;

    // finalFlag: the command's F bit (no unsolicited Data-Out follows).
    CScsiDataOutTask(bool finalFlag, unsigned int expectedLength, unsigned int initiatorTaskTag);
    CScsiDataOutTask(const CScsiDataOutTask&) = delete;
    CScsiDataOutTask& operator=(const CScsiDataOutTask&) = delete;

    unsigned int GetInitiatorTaskTag() const { return m_InitiatorTaskTag; }

    // Receiving thread, while the command is built: the command PDU's data segment becomes the
    // start of the write data. Raises exc::CRuntimeExc when it is longer than the expected length.
    void PushImmediateData(const char* data, unsigned long length);
    // Receiving thread, inside the channel lock: stores the PDU's data where the data so far
    // ends and takes its F bit; a PDU with F wakes the waiter. Raises exc::CRuntimeExc "Invalid
    // buffer offset." when the Buffer Offset is not the number of bytes stored, and another
    // exc::CRuntimeExc when the data would run past the expected length; the task is unchanged.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);

    // Any thread: the command was aborted. A wait for data raises at once; Data-Out that still
    // arrives for it is discarded.
    void Abort();
    bool IsAborted() const;

    bool AllDataReceived() const;
    // The write data (shared, not copied); it holds the expected length once AllDataReceived().
    std::shared_ptr<cnt::array_t<char>> GetOutData() const;

    // Waits until the last data carried F. Raises the port's failure when the connection fails
    // meanwhile (or an exc::CRuntimeExc when it is closed without one).
    void WaitFinalFlag(const std::shared_ptr<synch::completion_port_t>& port);
    // Session thread: returns once all the data is there, sending R2Ts (one outstanding at a
    // time, each for at most kMaxR2tLength bytes, all with one Target Transfer Tag from tags)
    // through queue. Raises the failure of the queue's port when the connection fails first.
    void WaitAllDataReceived(std::shared_ptr<CTargetTransferTagAllocator> tags,
                             std::shared_ptr<CResponseQueue> queue,
                             std::shared_ptr<ICmdSnCounter> counter);

private:
    void WaitFinalFlagLocked(boost::unique_lock<boost::mutex>& lock,
                             const synch::completion_port_t& port);
    bool AllDataReceivedLocked() const;

    const unsigned int m_InitiatorTaskTag;
    const unsigned int m_ExpectedLength;
    // Mutex and condition are shared with the trigger sinks of connection ports, which may still
    // run for a moment after a wait has ended.
    std::shared_ptr<synch::SCondVarTarget> m_Sync;
    bool m_FinalFlag;        // guarded by m_Sync->mutex
    bool m_Aborted = false;  // guarded by m_Sync->mutex
    // Grows only with the data received, so a huge Expected Data Transfer Length cannot make
    // the target allocate it up front. Its size is the number of bytes received.
    std::shared_ptr<cnt::array_t<char>> m_Data;  // guarded by m_Sync->mutex
};

}  // namespace iscsilib::target
