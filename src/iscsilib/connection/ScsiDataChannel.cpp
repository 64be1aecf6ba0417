/*
 * Routes each Data-Out to the write registered under its Initiator Task Tag, then lets that task
 * check the data and choose its destination. BeginDataOut must come before the segment is stored
 * and EndDataOut after it, with the returned SDataOut carrying the state between them. The mutex
 * covers the tag map, the aborted tags and the closed flag; tasks are called after it is released.
 */
#include "iscsilib/connection/ScsiDataChannel.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

void CScsiDataChannel::RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task,
                                             unsigned int tag) {
    std::shared_ptr<CScsiDataOutTask> replaced;
    bool closed = false;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        // A reused tag is live again. A leftover entry would make late Data-Out be dropped, not
        // raise, once this task ends normally.
        m_AbortedTags.erase(std::remove(m_AbortedTags.begin(), m_AbortedTags.end(), tag),
                            m_AbortedTags.end());
        std::shared_ptr<CScsiDataOutTask>& entry = m_Tasks[tag];
        replaced.swap(entry);
        entry = task;
        // Read in the same locked step as the insertion, so a concurrent Close either finds the
        // task in the map or is noticed here.
        closed = m_Closed;
    }
    if (closed) {
        task->Close();
    }
}

void CScsiDataChannel::UnregisterInitiatorTask(const CScsiDataOutTask& task,
                                               unsigned int tag,
                                               bool aborted) {
    // Declared before the lock, so this reference is released after the mutex.
    std::shared_ptr<CScsiDataOutTask> removed;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it == m_Tasks.end() || it->second.get() != &task) {
        return;  // the tag is another task's now (or nobody's)
    }
    removed = std::move(it->second);
    m_Tasks.erase(it);
    if (aborted) {
        if (m_AbortedTags.size() == kAbortedTags) {
            m_AbortedTags.pop_front();
        }
        m_AbortedTags.push_back(tag);
    }
}

CScsiDataChannel::SDataOut CScsiDataChannel::BeginDataOut(const pdu::CScsiDataOutPacket& packet,
                                                          std::size_t length) {
    const unsigned int tag = packet->InitiatorTaskTag;
    SDataOut dataOut;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        const auto it = m_Tasks.find(tag);
        if (it == m_Tasks.end()) {
            if (std::find(m_AbortedTags.begin(), m_AbortedTags.end(), tag) != m_AbortedTags.end()) {
                // The sink keeps a null dest and no task, so EndDataOut does nothing.
                dataOut.sink.length = length;
                return dataOut;  // dropped
            }
            throw exc::CRuntimeExc("Invalid initiator task tag [%1].", tag);
        }
        // This reference keeps the task alive until EndDataOut, even if it is unregistered
        // meanwhile.
        dataOut.task = it->second;
    }
    dataOut.sink = dataOut.task->BeginDataOut(packet, length);
    return dataOut;
}

void CScsiDataChannel::EndDataOut(const SDataOut& dataOut) {
    if (dataOut.task) {
        dataOut.task->EndDataOut(dataOut.sink);
    }
}

void CScsiDataChannel::PushDataOutPacket(const pdu::CScsiDataOutPacket& packet) {
    const SDataOut dataOut = BeginDataOut(packet, packet.GetDataLength());
    if (dataOut.sink.dest != nullptr) {
        std::memcpy(dataOut.sink.dest, packet.GetData(), dataOut.sink.length);
    }
    EndDataOut(dataOut);
}

void CScsiDataChannel::Close() {
    std::vector<std::shared_ptr<CScsiDataOutTask>> tasks;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_Closed = true;
        for (const auto& entry : m_Tasks) {
            tasks.push_back(entry.second);
        }
    }
    // Close may run an end handler; one that unregisters its task would deadlock if m_Mutex were
    // still held.
    for (const auto& task : tasks) {
        task->Close();
    }
}

}  // namespace iscsilib::target
