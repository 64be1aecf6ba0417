#include "iscsilib/connection/ScsiDataChannel.h"

#include <algorithm>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/session/ScsiDataOutTask.h"
#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::target {

void CScsiDataChannel::RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task,
                                             unsigned int tag) {
    std::shared_ptr<CScsiDataOutTask> replaced;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_AbortedTags.erase(std::remove(m_AbortedTags.begin(), m_AbortedTags.end(), tag),
                        m_AbortedTags.end());
    std::shared_ptr<CScsiDataOutTask>& entry = m_Tasks[tag];
    replaced.swap(entry);
    entry = std::move(task);
}

void CScsiDataChannel::UnregisterInitiatorTask(unsigned int tag, bool aborted) {
    std::shared_ptr<CScsiDataOutTask> removed;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it != m_Tasks.end()) {
        removed = std::move(it->second);
        m_Tasks.erase(it);
    }
    if (aborted) {
        if (m_AbortedTags.size() == kAbortedTags) {
            m_AbortedTags.pop_front();
        }
        m_AbortedTags.push_back(tag);
    }
}

void CScsiDataChannel::DiscardDataOut(unsigned int tag) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it != m_Tasks.end()) {
        it->second->DropDataOut();
    }
}

void CScsiDataChannel::PushDataOutPacket(const pdu::CScsiDataOutPacket& packet) {
    const unsigned int tag = packet->InitiatorTaskTag;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it == m_Tasks.end()) {
        if (std::find(m_AbortedTags.begin(), m_AbortedTags.end(), tag) != m_AbortedTags.end()) {
            return;
        }
        throw exc::CRuntimeExc("Invalid initiator task tag [%1].", tag);
    }
    it->second->PushDataOutPacket(packet);
}

void CScsiDataChannel::ReceiveDataOut(const pdu::CScsiDataOutPacket& packet, io::io_dev_t& device) {
    const unsigned int tag = packet->InitiatorTaskTag;
    // Held while the data segment is read: Data-Out of one connection arrives one at a time.
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it == m_Tasks.end()) {
        if (std::find(m_AbortedTags.begin(), m_AbortedTags.end(), tag) != m_AbortedTags.end()) {
            packet.GetPdu()->UnserializeData(device);
            return;
        }
        throw exc::CRuntimeExc("Invalid initiator task tag [%1].", tag);
    }
    it->second->ReceiveDataOut(packet, device);
}

}  // namespace iscsilib::target
