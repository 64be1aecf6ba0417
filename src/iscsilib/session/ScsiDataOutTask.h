// CScsiDataOutTask: collects the write data of one SCSI write: the immediate data of its command
// PDU, then the Data-Out PDUs that the connection's loop hands over through the connection's
// data channel. Start asks for what is missing with one R2T at a time and returns at once; the
// task calls its end handler when the whole Expected Data Transfer Length has arrived, when a
// refused sequence has ended, or when the connection closes. No thread waits for the data.
// The target negotiates InitialR2T=Yes and one outstanding R2T, so every Data-Out must answer
// the outstanding R2T; this class is the one place that decides what to solicit next.
// Thread safety: its own lock, held only to look at its state (never while data is copied,
// never while a handler or the response queue runs).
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

namespace iscsilib::target {

class CScsiDataOutTask {
public:
    // How the wait for the data ended.
    enum class EDataEnd {
        Complete,  // every byte is there
        Refused,   // a sequence was refused (see GetRefusal) and has ended
        Closed,    // the connection closed first
    };
    using end_handler_t = std::function<void(EDataEnd)>;

    // Where the data segment of one Data-Out goes, between its header and its last byte.
    struct SSink {
        std::shared_ptr<cnt::array_t<char>> buffer;  // keeps dest alive
        char* dest = nullptr;                        // null: the segment is read and dropped
        std::size_t length = 0;
        bool final = false;  // the F bit
    };

    // maxBurstLength: the largest range one R2T asks for (the negotiated MaxBurstLength).
    CScsiDataOutTask(unsigned int expectedLength,
                     unsigned int initiatorTaskTag,
                     unsigned int maxBurstLength);
    CScsiDataOutTask(const CScsiDataOutTask&) = delete;
    CScsiDataOutTask& operator=(const CScsiDataOutTask&) = delete;

    unsigned int GetInitiatorTaskTag() const { return m_InitiatorTaskTag; }

    // While the command is built: the command PDU's data segment becomes the start of the
    // write data. Raises exc::CRuntimeExc when it is longer than the expected length.
    void PushImmediateData(const char* data, unsigned long length);
    // Solicits at most this many bytes in all (the command transfers less than its expected
    // length): called before the first R2T.
    void LimitTo(std::uint64_t length);
    // Connection's loop, for a Data-Out whose header has been read: checks it against the
    // outstanding R2T's sequence (the next DataSN, the offset where the data so far ends,
    // within the R2T's range) and says where its length bytes go. A Data-Out of that sequence
    // with another DataSN, offset or length means lost data (RFC 3720, sections 6.7 and 6.8):
    // at ErrorRecoveryLevel 0 the write fails; the rest of the sequence is read and dropped
    // and its F still ends it. A Data-Out that answers no outstanding R2T (unsolicited while
    // InitialR2T is Yes, or with another Target Transfer Tag) raises exc::CRuntimeExc and
    // leaves the task unchanged: the connection ends.
    SSink BeginDataOut(const pdu::CScsiDataOutPacket& packet, std::size_t length);
    // Connection's loop, once the segment is in: F ends the sequence, and then the next R2T is
    // sent or the end handler runs.
    void EndDataOut(const SSink& sink);
    // Both steps for a Data-Out read whole (its data in the PDU).
    void PushDataOutPacket(const pdu::CScsiDataOutPacket& packet);

    // Begins soliciting the data, sending R2Ts (each for at most the burst length, all with
    // one Target Transfer Tag from tags) through queue. onEnd runs once: inside Start when all
    // the data is there already, else on the thread that ends the wait. Not called again.
    void Start(std::shared_ptr<CTargetTransferTagAllocator> tags,
               std::shared_ptr<CResponseQueue> queue,
               std::shared_ptr<ICmdSnCounter> counter,
               end_handler_t onEnd);
    // Any thread: the command was aborted. The end handler is dropped unrun; Data-Out that
    // still arrives for it is read and dropped.
    void Abort();
    bool IsAborted() const;
    // Any thread: the connection has closed; a wait in progress ends with Closed.
    void Close();

    bool AllDataReceived() const;
    // The write data (shared, not copied); it holds the expected length once AllDataReceived().
    std::shared_ptr<cnt::array_t<char>> GetOutData() const;
    // The number of R2Ts sent so far.
    unsigned int GetR2tCount() const;
    // Why the write's data was refused; empty while it was not.
    std::string GetRefusal() const;

private:
    // Sends the R2T for the next range; needs the lock held, and returns the R2T to push once
    // the lock is released.
    std::shared_ptr<class CReadyToTransferResponse> NextR2tLocked();
    bool AllDataReceivedLocked() const;
    // Why a Data-Out of the outstanding sequence cannot be stored; empty when it can.
    std::string CheckSequence(unsigned int dataSn, unsigned int offset, std::size_t length) const;
    // Takes the end handler (under the lock) for a wait that ends now.
    end_handler_t TakeEndLocked();

    const unsigned int m_InitiatorTaskTag;
    const unsigned int m_ExpectedLength;
    unsigned int m_Wanted;  // bytes to solicit in all: at most m_ExpectedLength; guarded
    const unsigned int m_MaxBurstLength;
    mutable boost::mutex m_Mutex;
    bool m_Aborted = false;  // guarded by m_Mutex
    bool m_Closed = false;   // guarded by m_Mutex
    // Grows only with the data received, so a huge Expected Data Transfer Length cannot make
    // the target allocate it up front. Its size is the number of bytes received (or announced
    // by a Data-Out being read).
    std::shared_ptr<cnt::array_t<char>> m_Data;  // guarded by m_Mutex
    // The outstanding R2T, while its sequence has not ended with F.
    bool m_R2tOpen = false;         // guarded by m_Mutex
    unsigned int m_R2tTag = 0;      // guarded by m_Mutex
    unsigned int m_R2tEnd = 0;      // offset after its range; guarded by m_Mutex
    unsigned int m_NextDataSn = 0;  // guarded by m_Mutex
    unsigned int m_R2tCount = 0;    // guarded by m_Mutex
    std::string m_Refusal;          // guarded by m_Mutex
    // Set by Start, for the R2Ts that follow and the end of the wait.
    std::shared_ptr<CResponseQueue> m_Queue;   // guarded by m_Mutex
    std::shared_ptr<ICmdSnCounter> m_Counter;  // guarded by m_Mutex
    end_handler_t m_OnEnd;                     // guarded by m_Mutex; empty once run
};

}  // namespace iscsilib::target
