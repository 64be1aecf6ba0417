/*
 * Routes Data-Out PDUs to write tasks through a map keyed by Initiator Task Tag, with one mutex
 * covering both the lookup and the delivery. An unregistration therefore waits until a delivery in
 * progress is done.
 */
#include "iscsilib/target/session/ScsiDataChannel.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/target/session/ScsiDataOutTask.h"

namespace iscsilib::target {

void CScsiDataChannel::RegisterInitiatorTask(std::shared_ptr<CScsiDataOutTask> task,
                                             unsigned int tag) {
    // Declared before the lock, so it is destroyed after the mutex is released: a replaced task's
    // destructor does not run under the channel lock.
    std::shared_ptr<CScsiDataOutTask> replaced;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    std::shared_ptr<CScsiDataOutTask>& entry = m_Tasks[tag];
    replaced.swap(entry);
    entry = std::move(task);
}

void CScsiDataChannel::UnregisterInitiatorTask(unsigned int tag) {
    // Outlives the lock for the same reason as in RegisterInitiatorTask.
    std::shared_ptr<CScsiDataOutTask> removed;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it != m_Tasks.end()) {
        removed = std::move(it->second);
        m_Tasks.erase(it);
    }
}

void CScsiDataChannel::PushDataOutPacket(const pdu::CScsiDataOutPacket& packet) {
    const unsigned int tag = packet->InitiatorTaskTag;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    const auto it = m_Tasks.find(tag);
    if (it == m_Tasks.end()) {
        throw exc::CRuntimeExc("Invalid initiator task tag [%1].", tag);
    }
    it->second->PushDataOutPacket(packet);
}

}  // namespace iscsilib::target
