// CScsiDataOutTask: collects the write data of one SCSI write: the immediate data of its command
// PDU, then the Data-Out PDUs that the receiving thread hands over through the connection's data
// channel. The session thread waits in WaitAllDataReceived, asking for what is missing with one
// R2T at a time, until the whole Expected Data Transfer Length has arrived or the connection
// fails. The target negotiates InitialR2T=Yes, so every Data-Out must answer the outstanding R2T.
// Lock order: data channel, then this task, then the outgoing queue.
#pragma once

#include <functional>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/Array.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/support/IoDev.h"
#include "iscsilib/target/common/TargetTransferTagAllocator.h"
#include "iscsilib/target/session/ICmdSnCounter.h"
#include "iscsilib/target/session/ResponseQueue.h"

namespace iscsilib::target {

class CScsiDataOutTask {
public:
    // maxBurstLength: the largest range one R2T asks for (the negotiated MaxBurstLength).
    CScsiDataOutTask(unsigned int expectedLength,
                     unsigned int initiatorTaskTag,
                     unsigned int maxBurstLength);
    CScsiDataOutTask(const CScsiDataOutTask&) = delete;
    CScsiDataOutTask& operator=(const CScsiDataOutTask&) = delete;

    unsigned int GetInitiatorTaskTag() const { return m_InitiatorTaskTag; }

    // Receiving thread, while the command is built: the command PDU's data segment becomes the
    // start of the write data. Raises exc::CRuntimeExc when it is longer than the expected length.
    void PushImmediateData(const char* data, unsigned long length);
    // Receiving thread, inside the channel lock: stores the data of a Data-Out that answers the
    // outstanding R2T (its Target Transfer Tag, the next DataSN of the R2T's sequence, the
    // offset where the data so far ends, within the R2T's range); its F bit ends the sequence
    // and wakes the waiter. Any other Data-Out raises exc::CRuntimeExc ("Invalid buffer
    // offset." for a wrong offset) and leaves the task unchanged: at ErrorRecoveryLevel 0 the
    // connection ends.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);
    // The same for a Data-Out whose header alone has been read: its data segment is read from
    // device straight into the write data at its offset (or read and dropped for an aborted
    // task).
    void ReceiveDataOut(const pdu::CScsiDataOutPacket& packet, io::io_dev_t& device);

    // Any thread: the command was aborted. A wait for data raises at once; Data-Out that still
    // arrives for it is discarded.
    void Abort();
    bool IsAborted() const;

    bool AllDataReceived() const;
    // The write data (shared, not copied); it holds the expected length once AllDataReceived().
    std::shared_ptr<cnt::array_t<char>> GetOutData() const;
    // The number of R2Ts sent so far.
    unsigned int GetR2tCount() const;

    // Session thread: returns once all the data is there, sending R2Ts (one outstanding at a
    // time, each for at most the burst length, all with one Target Transfer Tag from tags)
    // through queue. Raises the failure of the queue's port when the connection fails first
    // (or an exc::CRuntimeExc when it is closed without one).
    void WaitAllDataReceived(std::shared_ptr<CTargetTransferTagAllocator> tags,
                             std::shared_ptr<CResponseQueue> queue,
                             std::shared_ptr<ICmdSnCounter> counter);

private:
    // Checks a Data-Out of length bytes against the outstanding R2T and lets fill write them
    // where they belong; false for an aborted task (nothing is stored).
    bool StoreDataOut(const pdu::CScsiDataOutPacket& packet,
                      std::size_t length,
                      const std::function<void(char*)>& fill);
    void WaitSequenceEndLocked(boost::unique_lock<boost::mutex>& lock,
                               const synch::completion_port_t& port);
    bool AllDataReceivedLocked() const;

    const unsigned int m_InitiatorTaskTag;
    const unsigned int m_ExpectedLength;
    const unsigned int m_MaxBurstLength;
    // Mutex and condition are shared with the trigger sinks of connection ports, which may still
    // run for a moment after a wait has ended.
    std::shared_ptr<synch::SCondVarTarget> m_Sync;
    bool m_Aborted = false;  // guarded by m_Sync->mutex
    // Grows only with the data received, so a huge Expected Data Transfer Length cannot make
    // the target allocate it up front. Its size is the number of bytes received.
    std::shared_ptr<cnt::array_t<char>> m_Data;  // guarded by m_Sync->mutex
    // The outstanding R2T, while its sequence has not ended with F.
    bool m_R2tOpen = false;         // guarded by m_Sync->mutex
    unsigned int m_R2tTag = 0;      // guarded by m_Sync->mutex
    unsigned int m_R2tEnd = 0;      // offset after its range; guarded by m_Sync->mutex
    unsigned int m_NextDataSn = 0;  // guarded by m_Sync->mutex
    unsigned int m_R2tCount = 0;    // guarded by m_Sync->mutex
};

}  // namespace iscsilib::target
