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
      m_MaxBurstLength(std::max(maxBurstLength, 1u)),
      m_Sync(std::make_shared<synch::SCondVarTarget>()),
      m_Data(std::make_shared<cnt::array_t<char>>()) {}

void CScsiDataOutTask::PushImmediateData(const char* data, unsigned long length) {
    if (length > m_ExpectedLength) {
        throw exc::CRuntimeExc(
            "Immediate data of [%1] bytes exceeds the expected data transfer length [%2].", length,
            m_ExpectedLength);
    }
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    m_Data->clear();
    m_Data->append(data, length);
}

void CScsiDataOutTask::PushDataOutPacket(const pdu::CScsiDataOutPacket& packet) {
    StoreDataOut(packet, packet.GetDataLength(), [&packet](char* dest) {
        if (packet.GetDataLength() != 0) {  // an empty segment has no data pointer
            std::memcpy(dest, packet.GetData(), packet.GetDataLength());
        }
    });
}

void CScsiDataOutTask::ReceiveDataOut(const pdu::CScsiDataOutPacket& packet, io::io_dev_t& device) {
    pdu::CGenericPdu& pdu = *packet.GetPdu();
    const bool stored = StoreDataOut(packet, pdu.GetDeclaredDataLength(),
                                     [&](char* dest) { pdu.UnserializeDataInto(device, dest); });
    if (!stored) {
        pdu.UnserializeData(device);  // data not stored (aborted task, refused): read, dropped
    }
}

bool CScsiDataOutTask::StoreDataOut(const pdu::CScsiDataOutPacket& packet,
                                    std::size_t length,
                                    const std::function<void(char*)>& fill) {
    const unsigned int transferTag = packet->TargetTransferTag;
    const unsigned int dataSn = packet->DataSn;
    const unsigned int offset = packet->BufferOffset;
    const bool final = (packet->Flags & pdu::kFinalBit) != 0;
    bool stored = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
        if (m_Aborted || m_DropDataOut) {
            return false;  // the initiator may still send data for a task it aborted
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
        // (RFC 3720, section 6.8). Storing would write wrong data silently; at
        // ErrorRecoveryLevel 0 the write fails once the sequence has ended (section 6.7).
        if (m_Refusal.empty()) {
            m_Refusal = CheckSequence(dataSn, offset, length);
            if (m_Refusal.empty()) {
                // The data goes straight to its offset, within the R2T asked for.
                const std::size_t received = m_Data->size();
                m_Data->resize(received + length, cnt::uninitialized);
                try {
                    if (length != 0) {
                        fill(m_Data->data() + received);
                    }
                } catch (...) {
                    m_Data->resize(received);
                    throw;
                }
                ++m_NextDataSn;
                stored = true;
            }
        }
        m_R2tOpen = !final;
    }
    // The waiter only looks at the end of the sequence, so the PDUs before it need not wake it.
    if (final) {
        m_Sync->condition.notify_all();
    }
    return stored;
}

void CScsiDataOutTask::DropDataOut() {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    m_DropDataOut = true;
}

void CScsiDataOutTask::Abort() {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    m_Aborted = true;
    m_Sync->condition.notify_all();
}

bool CScsiDataOutTask::IsAborted() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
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
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return m_Refusal;
}

bool CScsiDataOutTask::AllDataReceived() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return AllDataReceivedLocked();
}

std::shared_ptr<cnt::array_t<char>> CScsiDataOutTask::GetOutData() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return m_Data;
}

unsigned int CScsiDataOutTask::GetR2tCount() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return m_R2tCount;
}

bool CScsiDataOutTask::WaitAllDataReceived(std::shared_ptr<CTargetTransferTagAllocator> tags,
                                           std::shared_ptr<CResponseQueue> queue,
                                           std::shared_ptr<ICmdSnCounter> counter) {
    const std::shared_ptr<synch::completion_port_t> port = queue->GetPort();
    // Registered before the lock is taken: a port that has already failed runs the sink at once.
    const auto wakeUp = synch::boost_condvar_trigger_sink::AddToCompletionPort(m_Sync, port);
    boost::unique_lock<boost::mutex> lock(m_Sync->mutex);
    if (AllDataReceivedLocked()) {
        return true;
    }
    const unsigned int targetTransferTag = tags->AllocNewTag();
    // Only now, with the length accepted, is the whole buffer set aside (not touched), so the
    // data that follows is stored without moving what came before.
    m_Data->reserve(m_ExpectedLength);
    while (!AllDataReceivedLocked()) {
        port->CheckForErrorsExc();
        const unsigned int received = static_cast<unsigned int>(m_Data->size());
        const unsigned int desired = std::min(m_ExpectedLength - received, m_MaxBurstLength);
        auto r2t = std::make_shared<CReadyToTransferResponse>(
            m_R2tCount, received, desired, m_InitiatorTaskTag, targetTransferTag);
        unsigned int expCmdSn = 0;
        unsigned int maxCmdSn = 0;
        counter->Get(expCmdSn, maxCmdSn);
        r2t->UpdateSNs(expCmdSn, maxCmdSn);
        // Pushed and opened under the task lock, so the Data-Out answering this R2T meets it
        // open.
        queue->Push(std::move(r2t));
        m_R2tOpen = true;
        m_R2tTag = targetTransferTag;
        m_R2tEnd = received + desired;
        m_NextDataSn = 0;
        ++m_R2tCount;
        // If the initiator ends the sequence early, the next R2T asks for the rest.
        WaitSequenceEndLocked(lock, *port);
        if (!m_Refusal.empty()) {
            return false;
        }
    }
    return true;
}

void CScsiDataOutTask::WaitSequenceEndLocked(boost::unique_lock<boost::mutex>& lock,
                                             const synch::completion_port_t& port) {
    // The port's sink takes m_Sync->mutex before notifying, so a failure cannot slip in between
    // the check and the wait.
    while (m_R2tOpen || m_Aborted) {
        if (m_Aborted) {
            throw exc::CRuntimeExc("Task [%1] was aborted while it waited for write data.",
                                   m_InitiatorTaskTag);
        }
        port.CheckForErrorsExc();
        if (port.IsSignaled()) {
            throw exc::CRuntimeExc("Connection closed while task [%1] waited for write data.",
                                   m_InitiatorTaskTag);
        }
        m_Sync->condition.wait(lock);
    }
}

bool CScsiDataOutTask::AllDataReceivedLocked() const {
    return m_Data->size() == m_ExpectedLength;
}

}  // namespace iscsilib::target
