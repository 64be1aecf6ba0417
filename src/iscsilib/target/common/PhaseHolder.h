// CPhaseHolder: the current phase of one connection. The receiving thread installs the first
// (login) phase; the session thread reads and switches it after commands. Each operation is
// one step with respect to the other thread.
#pragma once

#include <memory>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/target/common/IPhase.h"

namespace iscsilib::target {

class CPhaseHolder {
public:
    CPhaseHolder() = default;
    CPhaseHolder(const CPhaseHolder&) = delete;
    CPhaseHolder& operator=(const CPhaseHolder&) = delete;

    std::shared_ptr<IPhase> GetPhase() const {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return m_Phase;
    }
    void SwitchPhase(std::shared_ptr<IPhase> phase) {
        std::shared_ptr<IPhase> old;
        {
            boost::lock_guard<boost::mutex> lock(m_Mutex);
            old.swap(m_Phase);
            m_Phase = std::move(phase);
        }
        // The old phase is released outside the lock.
    }
    bool IsInitialized() const {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return static_cast<bool>(m_Phase);
    }

private:
    mutable boost::mutex m_Mutex;
    std::shared_ptr<IPhase> m_Phase;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
