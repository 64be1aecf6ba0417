// CScsiDataOutTask: collects the write data of one SCSI write: the immediate data of its command
// PDU, then the Data-Out PDUs that the connection's loop hands over through the connection's
// data channel. Start asks for what is missing with one R2T at a time and returns at once; the
// task calls its end handler when the whole Expected Data Transfer Length has arrived, when a
// refused sequence has ended, or when the connection closes. No thread waits for the data.
// With InitialR2T=No the first burst may come unsolicited (Target Transfer Tag 0xffffffff) up
// to FirstBurstLength; the rest is solicited with up to MaxOutstandingR2T R2Ts at once, all with
// one Target Transfer Tag. DataSequenceInOrder and DataPDUInOrder are Yes, so the sequences
// arrive one after the other in offset order. This class is the one place that decides what
// to solicit next.
// Thread safety: its own lock, held only to look at its state (never while data is copied,
// never while a handler or the response queue runs).
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "iscsilib/Array.h"
#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/connection/TargetTransferTagAllocator.h"
#include "iscsilib/pdu/Packets.h"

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

    // The negotiated keys that shape a write's data flow.
    struct SBursts {
        unsigned int maxBurstLength = 262144;  // the largest range one R2T asks for
        unsigned int maxOutstandingR2T = 1;    // R2Ts outstanding at once
        // The end of the unsolicited data (FirstBurstLength, at most the expected length) when
        // the command announced that unsolicited Data-Out follows; 0 when none follows.
        unsigned int unsolicitedEnd = 0;
    };

    // maxBurstLength: the largest range one R2T asks for (the negotiated MaxBurstLength).
    CScsiDataOutTask(unsigned int expectedLength,
                     unsigned int initiatorTaskTag,
                     unsigned int maxBurstLength);
    CScsiDataOutTask(unsigned int expectedLength,
                     unsigned int initiatorTaskTag,
                     const SBursts& bursts);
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
    // and its F still ends it. A Data-Out of no open sequence (unsolicited where none may
    // come, or with another Target Transfer Tag) raises exc::CRuntimeExc and leaves the task
    // unchanged: the connection ends.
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
    // A write answered without its data (refused before any R2T): onEnd runs once the
    // unsolicited Data-Out announced for it have arrived, at once when none are to come, so that
    // none of them meets a task that is gone; nothing is solicited.
    void AwaitUnsolicited(end_handler_t onEnd);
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
    // The data received so far cannot be trusted (a data digest error): the write ends as
    // Refused once the sequence under way has ended, without asking for more. Keeps an earlier
    // reason.
    void RefuseData(const std::string& reason);

private:
    // One sequence the Data-Out that arrive belong to: the unsolicited one or an R2T's.
    struct SSequence {
        unsigned int tag = 0;  // Target Transfer Tag; 0xffffffff for the unsolicited one
        unsigned int end = 0;  // offset after its range
    };
    // Opens R2Ts for what is neither received nor solicited yet, as many as may be outstanding;
    // needs the lock held and returns the R2Ts to push once it is released.
    std::vector<std::shared_ptr<class CReadyToTransferResponse>> NextR2tsLocked();
    bool AllDataReceivedLocked() const;
    // Why a Data-Out of the outstanding sequence cannot be stored; empty when it can.
    std::string CheckSequence(unsigned int dataSn, unsigned int offset, std::size_t length) const;
    // Takes the end handler (under the lock) for a wait that ends now.
    end_handler_t TakeEndLocked();

    const unsigned int m_InitiatorTaskTag;
    const unsigned int m_ExpectedLength;
    unsigned int m_Wanted;  // bytes to solicit in all: at most m_ExpectedLength; guarded
    const unsigned int m_MaxBurstLength;
    const unsigned int m_MaxOutstandingR2T;
    mutable boost::mutex m_Mutex;
    bool m_Aborted = false;  // guarded by m_Mutex
    bool m_Closed = false;   // guarded by m_Mutex
    // Grows only with the data received, so a huge Expected Data Transfer Length cannot make
    // the target allocate it up front. Its size is the number of bytes received (or announced
    // by a Data-Out being read).
    std::shared_ptr<cnt::array_t<char>> m_Data;  // guarded by m_Mutex
    // The open sequences in offset order: the first is the one under way; each closes with F.
    std::deque<SSequence> m_Sequences;  // guarded by m_Mutex
    unsigned int m_Solicited = 0;       // offset after the last range asked for; by m_Mutex
    unsigned int m_NextDataSn = 0;      // in the sequence under way; guarded by m_Mutex
    std::shared_ptr<CTargetTransferTagAllocator> m_Tags;  // set by Start; guarded by m_Mutex
    unsigned int m_R2tTag = 0;    // of every R2T, taken with the first; guarded by m_Mutex
    bool m_NoSolicit = false;     // AwaitUnsolicited: nothing more is asked for; by m_Mutex
    unsigned int m_R2tCount = 0;  // guarded by m_Mutex
    std::string m_Refusal;        // guarded by m_Mutex
    // Set by Start, for the R2Ts that follow and the end of the wait.
    std::shared_ptr<CResponseQueue> m_Queue;   // guarded by m_Mutex
    std::shared_ptr<ICmdSnCounter> m_Counter;  // guarded by m_Mutex
    end_handler_t m_OnEnd;                     // guarded by m_Mutex; empty once run
};

}  // namespace iscsilib::target
