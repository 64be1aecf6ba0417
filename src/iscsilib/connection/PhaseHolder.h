// CPhaseHolder: the current phase of one connection. The connection's loop installs the first
// (login) phase; the connection's loop reads and switches it after commands. Each operation is
// one step with respect to the other thread. Only a completed login replaces the first phase,
// so any later switch means the connection has left its login phase.
#pragma once

#include <atomic>
#include <memory>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/IPhase.h"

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
        if (old) {
            m_LoggedIn = true;
        }
        // The old phase is released outside the lock.
    }
    bool IsInitialized() const {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return static_cast<bool>(m_Phase);
    }

    // True once the first phase has been replaced: the login is complete.
    bool IsLoggedIn() const { return m_LoggedIn; }

private:
    mutable boost::mutex m_Mutex;
    std::atomic<bool> m_LoggedIn{false};
    std::shared_ptr<IPhase> m_Phase;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
