#include "iscsilib/target/login/SessionsContainer.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/target/login/LoginExc.h"
#include "iscsilib/target/login/SessionContext.h"
#include "iscsilib/target/session/Session.h"

namespace iscsilib::target {

CSessionsContainer::CSessionsContainer(std::shared_ptr<CIscsiServerCtx> serverCtx)
    : m_ServerCtx(std::move(serverCtx)) {}

CSessionsContainer::~CSessionsContainer() = default;

std::shared_ptr<CSession> CSessionsContainer::InitiateSession(unsigned short tsih,
                                                              unsigned int cmdSn) {
    // Declared before the lock: should the last reference to a session be dropped here (a
    // failure after it was created), its destructor, which waits for its thread, runs after the
    // lock is released.
    std::shared_ptr<CSession> session;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    if (tsih != 0) {
        const auto it = m_Sessions.find(tsih);
        if (it != m_Sessions.end()) {
            session = it->second.lock();
        }
        if (!session) {
            throw CLoginExc(CLoginExc::SessionDoesNotExist);
        }
        return session;
    }

    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
        it = it->second.expired() ? m_Sessions.erase(it) : std::next(it);
    }
    const unsigned short newTsih = AllocateTsih();
    session.reset(new CSession(std::make_shared<CSessionContext>(newTsih), m_ServerCtx, cmdSn));
    m_Sessions[newTsih] = session;
    return session;
}

unsigned short CSessionsContainer::AllocateTsih() {
    unsigned short candidate = m_LastTsih;
    // 65535 candidates: every TSIH but 0 (RFC 3720: 0 asks for a new session).
    for (unsigned int tries = 0; tries < 0xffff; ++tries) {
        ++candidate;
        if (candidate == 0) {
            ++candidate;
        }
        const auto it = m_Sessions.find(candidate);
        if (it == m_Sessions.end() || it->second.expired()) {
            m_LastTsih = candidate;
            return candidate;
        }
    }
    throw CLoginExc(CLoginExc::OutOfResources);
}

std::size_t CSessionsContainer::GetSessionCount() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    std::size_t count = 0;
    for (const auto& entry : m_Sessions) {
        if (!entry.second.expired()) {
            ++count;
        }
    }
    return count;
}

}  // namespace iscsilib::target
