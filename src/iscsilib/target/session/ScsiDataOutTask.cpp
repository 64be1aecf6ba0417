/*
 * Collects the data of one write, with one thread storing and another waiting. PushDataOutPacket
 * appends what arrives and raises the final flag at the end of a burst; WaitAllDataReceived sleeps
 * until then and requests what is still lacking, one R2T at a time. The buffer, the final flag and
 * the abort flag are shared under m_Sync->mutex. Data is accepted strictly in order, so the
 * buffer's size is also the next offset expected.
 */
#include "iscsilib/target/session/ScsiDataOutTask.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/target/session/ReadyToTransferResponse.h"

namespace iscsilib::target {

CScsiDataOutTask::CScsiDataOutTask(bool finalFlag,
                                   unsigned int expectedLength,
                                   unsigned int initiatorTaskTag)
    : m_InitiatorTaskTag(initiatorTaskTag),
      m_ExpectedLength(expectedLength),
      m_Sync(std::make_shared<synch::SCondVarTarget>()),
      m_FinalFlag(finalFlag),
      m_Data(std::make_shared<cnt::array_t<char>>()) {}

// Replaces the buffer's content, so it has to come before the first Data-Out PDU.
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
    const unsigned int offset = packet->BufferOffset;
    const std::size_t length = packet.GetDataLength();
    const bool final = (packet->Flags & pdu::kFinalBit) != 0;
    {
        boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
        if (m_Aborted) {
            return;  // the initiator may still send data for a task it aborted
        }
        const std::size_t received = m_Data->size();
        // Gaps and repeats are both refused: once 8192 bytes are stored, only offset 8192 is
        // accepted.
        if (offset != received) {
            throw exc::CRuntimeExc("Invalid buffer offset.");
        }
        // The subtraction cannot wrap, because the stored size never exceeds the expected length.
        // With 10000 expected and 8192 stored, 1808 more bytes fit and 1809 do not.
        if (length > m_ExpectedLength - received) {
            throw exc::CRuntimeExc(util::str_format(
                "Data-Out of [%1] bytes at offset [%2] runs past the expected data transfer "
                "length [%3].",
                {util::str(length), util::str(offset), util::str(m_ExpectedLength)}));
        }
        m_Data->append(packet.GetData(), length);
        m_FinalFlag = final;
    }
    // The waiter only looks at the F bit, so the PDUs before it need not wake it.
    if (final) {
        m_Sync->condition.notify_all();
    }
}

// The abort is lasting: a waiter wakes and throws, later waits throw at once and later Data-Out
// PDUs are dropped.
void CScsiDataOutTask::Abort() {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    m_Aborted = true;
    m_Sync->condition.notify_all();
}

bool CScsiDataOutTask::IsAborted() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return m_Aborted;
}

bool CScsiDataOutTask::AllDataReceived() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return AllDataReceivedLocked();
}

// Returns the task's own buffer, not a copy. The lock covers only the pointer, so the content
// should be read once all data has arrived.
std::shared_ptr<cnt::array_t<char>> CScsiDataOutTask::GetOutData() const {
    boost::lock_guard<boost::mutex> lock(m_Sync->mutex);
    return m_Data;
}

void CScsiDataOutTask::WaitFinalFlag(const std::shared_ptr<synch::completion_port_t>& port) {
    // Registered before the lock is taken: a port that has already failed runs the sink at once.
    const auto wakeUp = synch::boost_condvar_trigger_sink::AddToCompletionPort(m_Sync, port);
    boost::unique_lock<boost::mutex> lock(m_Sync->mutex);
    WaitFinalFlagLocked(lock, *port);
}

// Waits first for the unsolicited burst to end, and returns without an R2T if that completed the
// data. Otherwise each round requests the next missing range and waits for its F bit. With 8192 of
// 20000 bytes stored, the R2T asks for 11808 bytes at offset 8192, or for kMaxR2tLength if that is
// less.
void CScsiDataOutTask::WaitAllDataReceived(std::shared_ptr<CTargetTransferTagAllocator> tags,
                                           std::shared_ptr<CResponseQueue> queue,
                                           std::shared_ptr<ICmdSnCounter> counter) {
    const std::shared_ptr<synch::completion_port_t> port = queue->GetPort();
    const auto wakeUp = synch::boost_condvar_trigger_sink::AddToCompletionPort(m_Sync, port);
    boost::unique_lock<boost::mutex> lock(m_Sync->mutex);
    WaitFinalFlagLocked(lock, *port);
    if (AllDataReceivedLocked()) {
        return;
    }
    // Allocated only once an R2T is needed, then used for all R2Ts of this task.
    const unsigned int targetTransferTag = tags->AllocNewTag();
    for (unsigned int r2tSn = 0;; ++r2tSn) {
        // Passes at once in the first round, as the flag is still set. Later it waits for the
        // burst the last R2T asked for; if that ends short, the next R2T starts where the stored
        // data stops.
        WaitFinalFlagLocked(lock, *port);
        if (AllDataReceivedLocked()) {
            return;
        }
        const unsigned int received = static_cast<unsigned int>(m_Data->size());
        const unsigned int desired = std::min(m_ExpectedLength - received, kMaxR2tLength);
        auto r2t = std::make_shared<CReadyToTransferResponse>(
            r2tSn, received, desired, m_InitiatorTaskTag, targetTransferTag);
        unsigned int expCmdSn = 0;
        unsigned int maxCmdSn = 0;
        // Read anew in each round, so every R2T carries the current command window.
        counter->Get(expCmdSn, maxCmdSn);
        r2t->UpdateSNs(expCmdSn, maxCmdSn);
        // Pushed and the flag cleared under the task lock, so the Data-Out answering this R2T
        // is stored only after the flag has been cleared.
        queue->Push(std::move(r2t));
        m_FinalFlag = false;
    }
}

// The caller holds the lock; the wait releases it so that Data-Out can be stored. An abort wins
// even over a set final flag, whereas the port is consulted only while the flag is clear.
void CScsiDataOutTask::WaitFinalFlagLocked(boost::unique_lock<boost::mutex>& lock,
                                           const synch::completion_port_t& port) {
    // The port's sink takes m_Sync->mutex before notifying, so a failure cannot slip in between
    // the check and the wait.
    while (!m_FinalFlag || m_Aborted) {
        if (m_Aborted) {
            throw exc::CRuntimeExc("Task [%1] was aborted while it waited for write data.",
                                   m_InitiatorTaskTag);
        }
        port.CheckForErrorsExc();
        // Covers a port signalled without a recorded failure, where the check above does not throw
        // and the wait might never end.
        if (port.IsSignaled()) {
            throw exc::CRuntimeExc("Connection closed while task [%1] waited for write data.",
                                   m_InitiatorTaskTag);
        }
        m_Sync->condition.wait(lock);
    }
}

// Equality is enough because both push methods refuse data past the expected length. An expected
// length of 0 is met from the start.
bool CScsiDataOutTask::AllDataReceivedLocked() const {
    return m_Data->size() == m_ExpectedLength;
}

}  // namespace iscsilib::target
