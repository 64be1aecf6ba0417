#include "iscsilib/connection/ScsiDataOutTask.h"

#include <algorithm>
#include <cstring>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/connection/ReadyToTransferResponse.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

namespace {

CScsiDataOutTask::SBursts OneBurstAtATime(unsigned int maxBurstLength) {
    CScsiDataOutTask::SBursts bursts;
    bursts.maxBurstLength = maxBurstLength;
    return bursts;
}

}  // namespace

CScsiDataOutTask::CScsiDataOutTask(unsigned int expectedLength,
                                   unsigned int initiatorTaskTag,
                                   unsigned int maxBurstLength)
    : CScsiDataOutTask(expectedLength, initiatorTaskTag, OneBurstAtATime(maxBurstLength)) {}

CScsiDataOutTask::CScsiDataOutTask(unsigned int expectedLength,
                                   unsigned int initiatorTaskTag,
                                   const SBursts& bursts)
    : m_InitiatorTaskTag(initiatorTaskTag),
      m_ExpectedLength(expectedLength),
      m_Wanted(expectedLength),
      m_MaxBurstLength(std::max(bursts.maxBurstLength, 1u)),
      m_MaxOutstandingR2T(std::max(bursts.maxOutstandingR2T, 1u)),
      m_Data(std::make_shared<cnt::array_t<char>>()) {
    // The unsolicited sequence is open from the command on (RFC 3720, section 3.2.4.2); its
    // range ends at FirstBurstLength.
    if (bursts.unsolicitedEnd != 0) {
        m_Sequences.push_back({pdu::kReservedTag, std::min(bursts.unsolicitedEnd, expectedLength)});
        m_Solicited = m_Sequences.back().end;
    }
}

void CScsiDataOutTask::PushImmediateData(const char* data, unsigned long length) {
    if (length > m_ExpectedLength) {
        throw exc::CRuntimeExc(
            "Immediate data of [%1] bytes exceeds the expected data transfer length [%2].", length,
            m_ExpectedLength);
    }
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Data->clear();
    m_Data->append(data, length);
    // Immediate data that already fills the unsolicited range leaves no unsolicited Data-Out.
    if (!m_Sequences.empty() && m_Sequences.front().tag == pdu::kReservedTag &&
        length >= m_Sequences.front().end) {
        m_Sequences.pop_front();
    }
}

void CScsiDataOutTask::LimitTo(std::uint64_t length) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Wanted = static_cast<unsigned int>(std::min<std::uint64_t>(m_Wanted, length));
}

CScsiDataOutTask::SSink CScsiDataOutTask::BeginDataOut(const pdu::CScsiDataOutPacket& packet,
                                                       std::size_t length) {
    const unsigned int transferTag = packet->TargetTransferTag;
    const unsigned int dataSn = packet->DataSn;
    const unsigned int offset = packet->BufferOffset;
    SSink sink;
    sink.length = length;
    sink.final = (packet->Flags & pdu::kFinalBit) != 0;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Aborted || m_Closed) {
        sink.final = false;  // the initiator may still send data for a task it aborted
        return sink;
    }
    // A Data-Out that belongs to no open sequence of this write (unsolicited where none may
    // come, another Target Transfer Tag): the connection ends.
    const auto open =
        std::find_if(m_Sequences.begin(), m_Sequences.end(),
                     [transferTag](const SSequence& s) { return s.tag == transferTag; });
    if (open == m_Sequences.end()) {
        if (m_Sequences.empty()) {
            throw exc::CRuntimeExc(transferTag == pdu::kReservedTag
                                       ? "Unsolicited Data-Out for task [%1] where none may come."
                                       : "Data-Out for task [%1] answers no outstanding R2T.",
                                   m_InitiatorTaskTag);
        }
        throw exc::CRuntimeExc(util::str_format(
            "Data-Out for task [%1] carries Target Transfer Tag [%2] instead of [%3].",
            {util::str(m_InitiatorTaskTag), util::str(transferTag),
             util::str(m_Sequences.front().tag)}));
    }
    // DataSequenceInOrder: a later sequence's data before the earlier one has ended is data
    // out of order (RFC 3720, section 12.19): unsolicited data after an R2T's, or the other
    // way round. Within the R2Ts, the offsets tell.
    if (open != m_Sequences.begin() && m_Refusal.empty()) {
        m_Refusal = util::str_format(
            "Data-Out for task [%1] with Target Transfer Tag [%2] comes before the sequence "
            "of [%3] has ended.",
            {util::str(m_InitiatorTaskTag), util::str(transferTag),
             util::str(m_Sequences.front().tag)});
    }
    // Within the sequence, a DataSN, offset or length out of order means a lost Data-Out
    // (RFC 3720, section 6.8). Storing would write wrong data silently; at ErrorRecoveryLevel
    // 0 the write fails once the sequence has ended (section 6.7).
    if (m_Refusal.empty()) {
        m_Refusal = CheckSequence(dataSn, offset, length);
        if (m_Refusal.empty()) {
            // The data goes straight to its offset, within the R2T asked for; the buffer was
            // set aside for the whole length when the data was first solicited, so it does not
            // move while the segment is read into it.
            const std::size_t received = m_Data->size();
            m_Data->resize(received + length, cnt::uninitialized);
            sink.buffer = m_Data;
            sink.dest = length != 0 ? m_Data->data() + received : nullptr;
            ++m_NextDataSn;
        }
    }
    return sink;
}

void CScsiDataOutTask::EndDataOut(const SSink& sink) {
    if (!sink.final) {
        return;  // the waiter only looks at the end of a sequence
    }
    std::vector<std::shared_ptr<CReadyToTransferResponse>> r2ts;
    std::shared_ptr<CResponseQueue> queue;
    end_handler_t onEnd;
    EDataEnd end = EDataEnd::Complete;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Aborted || m_Closed || m_Sequences.empty()) {
            return;
        }
        const SSequence ended = m_Sequences.front();
        m_Sequences.pop_front();
        m_NextDataSn = 0;
        const unsigned int received = static_cast<unsigned int>(m_Data->size());
        if (m_NoSolicit) {
            if (m_Sequences.empty()) {
                onEnd = TakeEndLocked();
            }
        } else if (received < ended.end && m_Refusal.empty()) {
            if (!m_Sequences.empty()) {
                // The next sequence was asked for from where this one should have ended.
                m_Refusal = util::str_format(
                    "The sequence of task [%1] ended at offset [%2], short of [%3], while "
                    "later ranges were solicited.",
                    {util::str(m_InitiatorTaskTag), util::str(received), util::str(ended.end)});
            } else {
                m_Solicited = received;  // what it left out is asked for again
            }
        }
        if (m_NoSolicit) {
            // answered by the caller, whatever the data was
        } else if (!m_Refusal.empty()) {
            // Answered once every open sequence has ended: their Data-Out still come.
            if (m_Sequences.empty()) {
                end = EDataEnd::Refused;
                onEnd = TakeEndLocked();
            }
        } else if (AllDataReceivedLocked() && m_Sequences.empty()) {
            onEnd = TakeEndLocked();
        } else if (m_Queue) {  // started: solicits what is missing
            r2ts = NextR2tsLocked();
            queue = m_Queue;
        }
    }
    for (auto& r2t : r2ts) {
        queue->Push(std::move(r2t));
    }
    if (onEnd) {
        onEnd(end);
    }
}

void CScsiDataOutTask::PushDataOutPacket(const pdu::CScsiDataOutPacket& packet) {
    const SSink sink = BeginDataOut(packet, packet.GetDataLength());
    if (sink.dest != nullptr) {
        std::memcpy(sink.dest, packet.GetData(), sink.length);
    }
    EndDataOut(sink);
}

void CScsiDataOutTask::Start(std::shared_ptr<CTargetTransferTagAllocator> tags,
                             std::shared_ptr<CResponseQueue> queue,
                             std::shared_ptr<ICmdSnCounter> counter,
                             end_handler_t onEnd) {
    std::vector<std::shared_ptr<CReadyToTransferResponse>> r2ts;
    EDataEnd end = EDataEnd::Complete;
    bool waiting = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Aborted) {
            return;
        }
        if (m_Closed) {
            end = EDataEnd::Closed;
        } else if (!m_Refusal.empty() && m_Sequences.empty()) {
            end = EDataEnd::Refused;
        } else if (!AllDataReceivedLocked() || !m_Sequences.empty()) {
            m_Queue = std::move(queue);
            m_Counter = std::move(counter);
            m_Tags = std::move(tags);
            m_OnEnd = std::move(onEnd);
            waiting = true;
            // While the unsolicited data comes, it decides where the R2Ts begin; they are
            // sent once it has ended.
            if (m_Sequences.empty()) {
                r2ts = NextR2tsLocked();
            }
            queue = m_Queue;
        }
    }
    if (waiting) {
        // Opened before they are pushed, so the Data-Out answering them meets them open.
        for (auto& r2t : r2ts) {
            queue->Push(std::move(r2t));
        }
        return;
    }
    onEnd(end);
}

std::vector<std::shared_ptr<CReadyToTransferResponse>> CScsiDataOutTask::NextR2tsLocked() {
    std::vector<std::shared_ptr<CReadyToTransferResponse>> r2ts;
    if (m_Sequences.empty()) {
        // Only now, with the length accepted and no segment being read, is the whole buffer
        // set aside (not touched), so the data that follows is stored without moving.
        m_Data->reserve(m_Wanted);
        m_Solicited = std::max(m_Solicited, static_cast<unsigned int>(m_Data->size()));
    }
    unsigned int expCmdSn = 0;
    unsigned int maxCmdSn = 0;
    m_Counter->Get(expCmdSn, maxCmdSn);
    while (m_Sequences.size() < m_MaxOutstandingR2T && m_Solicited < m_Wanted) {
        const unsigned int desired = std::min(m_Wanted - m_Solicited, m_MaxBurstLength);
        // One tag for all the R2Ts of the write: the sequences arrive in order, so offsets and
        // order tell them apart.
        if (m_R2tCount == 0) {
            m_R2tTag = m_Tags->AllocNewTag();
        }
        auto r2t = std::make_shared<CReadyToTransferResponse>(m_R2tCount, m_Solicited, desired,
                                                              m_InitiatorTaskTag, m_R2tTag);
        r2t->UpdateSNs(expCmdSn, maxCmdSn);
        m_Solicited += desired;
        m_Sequences.push_back({m_R2tTag, m_Solicited});
        ++m_R2tCount;
        r2ts.push_back(std::move(r2t));
    }
    return r2ts;
}

CScsiDataOutTask::end_handler_t CScsiDataOutTask::TakeEndLocked() {
    end_handler_t onEnd = std::move(m_OnEnd);
    m_OnEnd = nullptr;
    m_Queue.reset();
    return onEnd;
}

void CScsiDataOutTask::AwaitUnsolicited(end_handler_t onEnd) {
    EDataEnd end = EDataEnd::Complete;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Aborted) {
            return;
        }
        m_NoSolicit = true;
        if (m_Closed) {
            end = EDataEnd::Closed;
        } else if (!m_Sequences.empty()) {
            m_OnEnd = std::move(onEnd);
            return;
        }
    }
    onEnd(end);
}

void CScsiDataOutTask::Abort() {
    end_handler_t dropped;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Aborted = true;
    dropped = TakeEndLocked();
}

void CScsiDataOutTask::Close() {
    end_handler_t onEnd;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Closed) {
            return;
        }
        m_Closed = true;
        if (!m_Aborted) {
            onEnd = TakeEndLocked();
        }
    }
    if (onEnd) {
        onEnd(EDataEnd::Closed);
    }
}

bool CScsiDataOutTask::IsAborted() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Aborted;
}

std::string CScsiDataOutTask::CheckSequence(unsigned int dataSn,
                                            unsigned int offset,
                                            std::size_t length) const {
    if (dataSn != m_NextDataSn) {
        return util::str_format(
            "Data-Out for task [%1] carries DataSN [%2] instead of [%3].",
            {util::str(m_InitiatorTaskTag), util::str(dataSn), util::str(m_NextDataSn)});
    }
    const std::size_t received = m_Data->size();
    if (offset != received) {
        return util::str_format(
            "Data-Out for task [%1] starts at offset [%2] instead of [%3].",
            {util::str(m_InitiatorTaskTag), util::str(offset), util::str(received)});
    }
    const unsigned int end = m_Sequences.front().end;
    if (length > end - received) {
        return util::str_format(
            "Data-Out of [%1] bytes at offset [%2] runs past its sequence's end at [%3].",
            {util::str(length), util::str(offset), util::str(end)});
    }
    return std::string();
}

void CScsiDataOutTask::RefuseData(const std::string& reason) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (m_Refusal.empty()) {
        m_Refusal = reason;
    }
}

std::string CScsiDataOutTask::GetRefusal() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Refusal;
}

bool CScsiDataOutTask::AllDataReceived() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return AllDataReceivedLocked();
}

std::shared_ptr<cnt::array_t<char>> CScsiDataOutTask::GetOutData() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_Data;
}

unsigned int CScsiDataOutTask::GetR2tCount() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    return m_R2tCount;
}

bool CScsiDataOutTask::AllDataReceivedLocked() const {
    // Immediate data may already hold more than a residual write takes.
    return m_Data->size() >= m_Wanted;
}

}  // namespace iscsilib::target
