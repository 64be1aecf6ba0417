/*
 * Creates sessions and finds them again by TSIH. The map holds weak references only, so whoever
 * receives the pointer from InitiateSession owns the session. Lookup, pruning, the choice of a
 * TSIH and the new map entry happen under one hold of m_Mutex, so two logins cannot be given the
 * same number. A new session also gets a callback that leads back to GetLiveSessions and takes the
 * same mutex.
 */
#include "iscsilib/target/session/SessionsContainer.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/target/common/SessionContext.h"
#include "iscsilib/target/session/Session.h"

namespace iscsilib::target {

CSessionsContainer::CSessionsContainer(std::shared_ptr<CIscsiServerCtx> serverCtx,
                                       SSessionSettings settings)
    : m_ServerCtx(std::move(serverCtx)), m_Settings(std::move(settings)) {}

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

    // Expired entries go first, because the check below takes any entry in the map as a TSIH in
    // use; left in, ended sessions would use up the numbers.
    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
        it = it->second.expired() ? m_Sessions.erase(it) : std::next(it);
    }
    const unsigned short newTsih = NextFreeTsih(m_LastTsih, [this](unsigned short candidate) {
        return m_Sessions.count(candidate) != 0;  // every entry left is a live session
    });
    if (newTsih == 0) {
        throw CLoginExc(CLoginExc::OutOfResources);
    }
    m_LastTsih = newTsih;
    SSessionSettings settings = m_Settings;
    // The weak pointer keeps a session from holding the container alive; once the container is
    // gone, the callback yields an empty list. It locks m_Mutex, which is held here and is not
    // recursive, so the CSession constructor must not call it.
    settings.peers = [self = weak_from_this()](const CSession* except) {
        const std::shared_ptr<const CSessionsContainer> container = self.lock();
        return container ? container->GetLiveSessions(except)
                         : std::vector<std::shared_ptr<CSession>>{};
    };
    session.reset(new CSession(std::make_shared<CSessionContext>(newTsih), m_ServerCtx, cmdSn,
                               std::move(settings)));
    m_Sessions[newTsih] = session;
    return session;
}

unsigned short CSessionsContainer::NextFreeTsih(
    unsigned short last, const std::function<bool(unsigned short)>& isInUse) {
    unsigned short candidate = last;
    // 65535 steps visit each nonzero value once, last itself at the end: after last = 1 come 2 to
    // 0xFFFF, then 1. The increment from 0xFFFF wraps to 0, which is skipped.
    for (unsigned int tries = 0; tries < 0xffff; ++tries) {
        ++candidate;
        if (candidate == 0) {
            ++candidate;
        }
        if (!isInUse(candidate)) {
            return candidate;
        }
    }
    return 0;
}

std::vector<std::shared_ptr<CSession>> CSessionsContainer::GetLiveSessions(
    const CSession* except) const {
    std::vector<std::shared_ptr<CSession>> live;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    for (const auto& entry : m_Sessions) {
        // The strong reference keeps a listed session alive until the caller drops it, so the
        // session's destructor may run in the caller.
        std::shared_ptr<CSession> session = entry.second.lock();
        if (session && session.get() != except) {
            live.push_back(std::move(session));
        }
    }
    return live;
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
