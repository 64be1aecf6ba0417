// CScsiDataOutTask: collects the write data of one SCSI write: the immediate data of its command
// PDU, then the Data-Out PDUs that the receiving thread hands over through the connection's data
// channel. The session thread waits in WaitAllDataReceived, asking for what is missing with one
// R2T at a time, until the whole Expected Data Transfer Length has arrived or the connection
// fails. The target negotiates InitialR2T=Yes, so every Data-Out must answer the outstanding R2T.
// Lock order: data channel, then this task, then the outgoing queue.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "iscsilib/Array.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/connection/TargetTransferTagAllocator.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/ICmdSnCounter.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/support/IoDev.h"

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
    // Receiving thread, inside the channel lock: stores the data of a Data-Out that continues
    // the outstanding R2T's sequence (the next DataSN, the offset where the data so far ends,
    // within the R2T's range); its F bit ends the sequence and wakes the waiter. A Data-Out of
    // that sequence with another DataSN, offset or length means lost data (RFC 3720, sections
    // 6.7 and 6.8): at ErrorRecoveryLevel 0 the write fails; the rest of the sequence is read
    // and discarded and its F still ends it. A Data-Out that answers no outstanding R2T
    // (unsolicited while InitialR2T is Yes, or with another Target Transfer Tag) raises
    // exc::CRuntimeExc and leaves the task unchanged: the connection ends.
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);
    // The same for a Data-Out whose header alone has been read: its data segment is read from
    // device straight into the write data at its offset, or read and dropped when it is not
    // stored.
    void ReceiveDataOut(const pdu::CScsiDataOutPacket& packet, io::io_dev_t& device);

    // Any thread: the command was aborted. A wait for data raises at once; Data-Out that still
    // arrives for it is discarded.
    void Abort();
    bool IsAborted() const;
    // Receiving thread, inside the channel lock: an ABORT TASK for this write has been read.
    // Its Data-Out is dropped from then on, while the session has yet to act on the abort.
    void DropDataOut();

    bool AllDataReceived() const;
    // The write data (shared, not copied); it holds the expected length once AllDataReceived().
    std::shared_ptr<cnt::array_t<char>> GetOutData() const;
    // The number of R2Ts sent so far.
    unsigned int GetR2tCount() const;
    // Why the write's data was refused; empty while it was not.
    std::string GetRefusal() const;

    // Session thread: returns true once all the data is there, sending R2Ts (one outstanding at
    // a time, each for at most the burst length, all with one Target Transfer Tag from tags)
    // through queue; false once a refused sequence has ended (see GetRefusal). Raises the
    // failure of the queue's port when the connection fails first (or an exc::CRuntimeExc when
    // it is closed without one).
    bool WaitAllDataReceived(std::shared_ptr<CTargetTransferTagAllocator> tags,
                             std::shared_ptr<CResponseQueue> queue,
                             std::shared_ptr<ICmdSnCounter> counter);

private:
    // Checks a Data-Out of length bytes against the outstanding R2T and lets fill write them
    // where they belong; false when nothing is stored (an aborted task, a refused sequence).
    bool StoreDataOut(const pdu::CScsiDataOutPacket& packet,
                      std::size_t length,
                      const std::function<void(char*)>& fill);
    void WaitSequenceEndLocked(boost::unique_lock<boost::mutex>& lock,
                               const synch::completion_port_t& port);
    bool AllDataReceivedLocked() const;
    // Why a Data-Out of the outstanding sequence cannot be stored; empty when it can.
    std::string CheckSequence(unsigned int dataSn, unsigned int offset, std::size_t length) const;

    const unsigned int m_InitiatorTaskTag;
    const unsigned int m_ExpectedLength;
    const unsigned int m_MaxBurstLength;
    // Mutex and condition are shared with the trigger sinks of connection ports, which may still
    // run for a moment after a wait has ended.
    std::shared_ptr<synch::SCondVarTarget> m_Sync;
    bool m_Aborted = false;      // guarded by m_Sync->mutex
    bool m_DropDataOut = false;  // guarded by m_Sync->mutex
    // Grows only with the data received, so a huge Expected Data Transfer Length cannot make
    // the target allocate it up front. Its size is the number of bytes received.
    std::shared_ptr<cnt::array_t<char>> m_Data;  // guarded by m_Sync->mutex
    // The outstanding R2T, while its sequence has not ended with F.
    bool m_R2tOpen = false;         // guarded by m_Sync->mutex
    unsigned int m_R2tTag = 0;      // guarded by m_Sync->mutex
    unsigned int m_R2tEnd = 0;      // offset after its range; guarded by m_Sync->mutex
    unsigned int m_NextDataSn = 0;  // guarded by m_Sync->mutex
    unsigned int m_R2tCount = 0;    // guarded by m_Sync->mutex
    std::string m_Refusal;          // guarded by m_Sync->mutex
};

}  // namespace iscsilib::target
