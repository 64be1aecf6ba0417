#include "iscsilib/session/ScsiDataOutTask.h"

#include <algorithm>
#include <cstring>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/session/ReadyToTransferResponse.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

CScsiDataOutTask::CScsiDataOutTask(unsigned int expectedLength,
                                   unsigned int initiatorTaskTag,
                                   unsigned int maxBurstLength)
    : m_InitiatorTaskTag(initiatorTaskTag),
      m_ExpectedLength(expectedLength),
      m_Wanted(expectedLength),
      m_MaxBurstLength(std::max(maxBurstLength, 1u)),
      m_Data(std::make_shared<cnt::array_t<char>>()) {}

void CScsiDataOutTask::PushImmediateData(const char* data, unsigned long length) {
    if (length > m_ExpectedLength) {
        throw exc::CRuntimeExc(
            "Immediate data of [%1] bytes exceeds the expected data transfer length [%2].", length,
            m_ExpectedLength);
    }
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Data->clear();
    m_Data->append(data, length);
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
    // A Data-Out that answers no outstanding R2T belongs to no sequence of this write: the
    // connection ends.
    if (!m_R2tOpen) {
        throw exc::CRuntimeExc(transferTag == pdu::kReservedTag
                                   ? "Unsolicited Data-Out for task [%1]: InitialR2T is Yes."
                                   : "Data-Out for task [%1] answers no outstanding R2T.",
                               m_InitiatorTaskTag);
    }
    if (transferTag != m_R2tTag) {
        throw exc::CRuntimeExc(util::str_format(
            "Data-Out for task [%1] carries Target Transfer Tag [%2] instead of [%3].",
            {util::str(m_InitiatorTaskTag), util::str(transferTag), util::str(m_R2tTag)}));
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
    std::shared_ptr<CReadyToTransferResponse> r2t;
    std::shared_ptr<CResponseQueue> queue;
    end_handler_t onEnd;
    EDataEnd end = EDataEnd::Complete;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Aborted || m_Closed || !m_R2tOpen) {
            return;
        }
        m_R2tOpen = false;
        if (!m_Refusal.empty()) {
            end = EDataEnd::Refused;
            onEnd = TakeEndLocked();
        } else if (AllDataReceivedLocked()) {
            onEnd = TakeEndLocked();
        } else {
            // The initiator ended the sequence early: the next R2T asks for the rest.
            r2t = NextR2tLocked();
            queue = m_Queue;
        }
    }
    if (r2t) {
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
    std::shared_ptr<CReadyToTransferResponse> r2t;
    EDataEnd end = EDataEnd::Complete;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (m_Aborted) {
            return;
        }
        if (m_Closed) {
            end = EDataEnd::Closed;
        } else if (!AllDataReceivedLocked()) {
            m_Queue = std::move(queue);
            m_Counter = std::move(counter);
            m_OnEnd = std::move(onEnd);
            m_R2tTag = tags->AllocNewTag();
            // Only now, with the length accepted, is the whole buffer set aside (not touched),
            // so the data that follows is stored without moving what came before.
            m_Data->reserve(m_Wanted);
            r2t = NextR2tLocked();
            queue = m_Queue;
        }
    }
    if (r2t) {
        // Opened before it is pushed, so the Data-Out answering it meets it open.
        queue->Push(std::move(r2t));
        return;
    }
    onEnd(end);
}

std::shared_ptr<CReadyToTransferResponse> CScsiDataOutTask::NextR2tLocked() {
    const unsigned int received = static_cast<unsigned int>(m_Data->size());
    const unsigned int desired = std::min(m_Wanted - received, m_MaxBurstLength);
    auto r2t = std::make_shared<CReadyToTransferResponse>(m_R2tCount, received, desired,
                                                          m_InitiatorTaskTag, m_R2tTag);
    unsigned int expCmdSn = 0;
    unsigned int maxCmdSn = 0;
    m_Counter->Get(expCmdSn, maxCmdSn);
    r2t->UpdateSNs(expCmdSn, maxCmdSn);
    m_R2tOpen = true;
    m_R2tEnd = received + desired;
    m_NextDataSn = 0;
    ++m_R2tCount;
    return r2t;
}

CScsiDataOutTask::end_handler_t CScsiDataOutTask::TakeEndLocked() {
    end_handler_t onEnd = std::move(m_OnEnd);
    m_OnEnd = nullptr;
    m_Queue.reset();
    return onEnd;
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
    if (length > m_R2tEnd - received) {
        return util::str_format(
            "Data-Out of [%1] bytes at offset [%2] runs past the R2T's end at [%3].",
            {util::str(length), util::str(offset), util::str(m_R2tEnd)});
    }
    return std::string();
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
