#include "iscsilib/session/SessionsContainer.h"

#include <algorithm>
#include <list>

#include <boost/date_time/posix_time/posix_time_types.hpp>
#include <boost/thread/lock_guard.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/session/Session.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

CSessionsContainer::CSessionsContainer(std::shared_ptr<CIscsiServerCtx> serverCtx,
                                       SSessionSettings settings,
                                       long reinstatementWaitMs)
    : m_ServerCtx(std::move(serverCtx)),
      m_Settings(std::move(settings)),
      m_ReinstatementWaitMs(reinstatementWaitMs) {}

CSessionsContainer::~CSessionsContainer() = default;

namespace {

// The keys a session is known by: letters of iSCSI names in lower case.
std::string Key(const std::string& name) {
    return CIscsiName::Normalize(name);
}

void Close(const std::shared_ptr<synch::failure_port_t>& connection, const std::string& why) {
    if (connection) {
        connection->OnFailed("Connection closed.", exc::CRuntimeExc(why));
    }
}

// "0x" and the twelve hexadecimal digits of the six ISID bytes.
std::string IsidText(const std::string& isid) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text = "0x";
    for (const char byte : isid) {
        const auto value = static_cast<unsigned char>(byte);
        text += kDigits[value >> 4];
        text += kDigits[value & 0x0f];
    }
    return text;
}

}  // namespace

std::shared_ptr<CSession> CSessionsContainer::InitiateSession(const SConnectionLogin& login) {
    if (login.tsih == 0) {
        return CreateSession(login);
    }
    std::shared_ptr<CSession> session;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    FindJoined(login, session);
    return session;
}

void CSessionsContainer::CompleteLogin(const SConnectionLogin& login, unsigned short tsih) {
    if (login.tsih == 0) {
        EndReinstatedSession(login, tsih);
    } else {
        ReplaceConnection(login);
    }
}

CSessionsContainer::SEntry& CSessionsContainer::FindJoined(const SConnectionLogin& login,
                                                           std::shared_ptr<CSession>& session) {
    const auto it = m_Sessions.find(login.tsih);
    if (it != m_Sessions.end()) {
        session = it->second.session.lock();
    }
    // Another initiator's session is answered as one that does not exist, so that TSIHs
    // cannot be probed.
    SEntry* entry = session ? &it->second : nullptr;
    if (!entry || entry->ending || !entry->loggedIn || entry->isid != login.isid ||
        entry->initiator != Key(login.initiatorName)) {
        throw CLoginExc(CLoginExc::SessionDoesNotExist);
    }
    if (entry->target != Key(login.targetName)) {
        throw CLoginExc(CLoginExc::CannotIncludeInSession);
    }
    if (entry->connections.find(login.cid) == entry->connections.end()) {
        throw CLoginExc(CLoginExc::TooManyConnections);
    }
    return *entry;
}

void CSessionsContainer::ReplaceConnection(const SConnectionLogin& login) {
    std::shared_ptr<CSession> session;
    std::shared_ptr<synch::failure_port_t> replaced;
    std::shared_ptr<CResponseQueue> replacedAnswers;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        SEntry& entry = FindJoined(login, session);
        auto& connection = entry.connections[login.cid];
        replaced = connection.port.lock();
        replacedAnswers = connection.answers.lock();
        connection = {login.connection, login.answers, login.localAddress, login.peerAddress};
    }
    // Connection reinstatement (RFC 3720, section 5.3.4): below ErrorRecoveryLevel 2 the old
    // connection's tasks end without answers, and the session goes on with the new one. They
    // are ended before the connection closes, so that none fails the session as a command of a
    // dropped connection would.
    if (replacedAnswers && replacedAnswers != login.answers) {
        replacedAnswers->Retire();
        session->AbortConnectionTasks(replacedAnswers.get());
    }
    if (replaced != login.connection) {
        Close(replaced, "The connection was reinstated by a new login with its CID.");
    }
}

void CSessionsContainer::EndReinstatedSession(const SConnectionLogin& login, unsigned short tsih) {
    std::shared_ptr<CSession> old;
    std::list<std::shared_ptr<synch::failure_port_t>> connections;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        // A session still ending from an earlier attempt is ended again: two sessions of one
        // ISID never run commands side by side.
        for (auto& [other, entry] : m_Sessions) {
            if (!login.initiatorName.empty() && other != tsih && entry.loggedIn &&
                !entry.session.expired() && entry.isid == login.isid &&
                entry.initiator == Key(login.initiatorName) &&
                entry.target == Key(login.targetName)) {
                old = entry.session.lock();
                for (const auto& connection : entry.connections) {
                    connections.push_back(connection.second.port.lock());
                }
                // No connection joins it any more; its TSIH stays taken until it has ended.
                entry.ending = true;
                break;
            }
        }
        const auto own = m_Sessions.find(tsih);
        if (own != m_Sessions.end()) {
            own->second.loggedIn = true;
        }
    }
    if (!old) {
        return;
    }
    IscsiLog().info(util::str_format("Reinstating the session of [%1]: its connections are closed.",
                                     {login.initiatorName}));
    for (const auto& connection : connections) {
        Close(connection, "The session was reinstated by a new login of its initiator.");
    }
    // The old session's commands that have not reached a unit never will, and none of them is
    // answered; nothing waits here, so the old session may end on its own loop, which may be
    // this one.
    old->AbortConnectionTasks(nullptr);
}

std::shared_ptr<CSession> CSessionsContainer::CreateSession(const SConnectionLogin& login) {
    // Declared before the lock: should the last reference to a session be dropped here (a
    // failure after it was created), its destructor, which waits for its thread, runs after the
    // lock is released.
    std::shared_ptr<CSession> session;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    for (auto it = m_Sessions.begin(); it != m_Sessions.end();) {
        it = it->second.session.expired() ? m_Sessions.erase(it) : std::next(it);
    }
    const unsigned short newTsih = NextFreeTsih(m_LastTsih, [this](unsigned short candidate) {
        return m_Sessions.count(candidate) != 0;  // every entry left is a live session
    });
    if (newTsih == 0) {
        throw CLoginExc(CLoginExc::OutOfResources);
    }
    m_LastTsih = newTsih;
    SSessionSettings settings = m_Settings;
    settings.peers = [self = weak_from_this()](const CSession* except) {
        const std::shared_ptr<const CSessionsContainer> container = self.lock();
        return container ? container->GetLiveSessions(except)
                         : std::vector<std::weak_ptr<CSession>>{};
    };
    auto end = std::make_shared<SEnd>();
    auto context = std::make_shared<CSessionContext>(newTsih, settings.limits);
    session.reset(new CSession(std::move(context), m_ServerCtx, login.cmdSn, std::move(settings)),
                  [end](CSession* ended) {
                      delete ended;
                      boost::lock_guard<boost::mutex> endLock(end->mutex);
                      end->done = true;
                      end->ended.notify_all();
                  });
    session->GetSessionContext()->SetIsid(login.isid);
    // PREEMPT AND ABORT reaches the sessions of the preempted nexuses, on any target. Never
    // this session itself: the command that asks runs in it.
    session->GetSessionContext()->SetNexusTaskAborter(
        [self = weak_from_this(), own = session.get()](const std::vector<SItNexus>& nexuses,
                                                       const std::shared_ptr<ILunDevice>& unit) {
            const std::shared_ptr<const CSessionsContainer> container = self.lock();
            if (!container) {
                return;
            }
            for (const std::weak_ptr<CSession>& weak : container->GetLiveSessions(own)) {
                const std::shared_ptr<CSession> other = weak.lock();
                if (!other) {
                    continue;
                }
                const SItNexus nexus = other->GetSessionContext()->GetNexus();
                if (std::find(nexuses.begin(), nexuses.end(), nexus) != nexuses.end()) {
                    other->AbortTasksForUnit(unit.get());
                }
            }
        });
    SEntry& entry = m_Sessions[newTsih];
    entry.session = session;
    entry.inFlight = session->GetInFlightCounter();
    entry.address = session.get();
    entry.end = std::move(end);
    entry.isid = login.isid;
    entry.initiator = Key(login.initiatorName);
    entry.target = Key(login.targetName);
    entry.isidText = IsidText(login.isid);
    entry.initiatorName = login.initiatorName;
    entry.targetName = login.targetName;
    entry.created = std::chrono::system_clock::now();
    entry.connections[login.cid] = {login.connection, login.answers, login.localAddress,
                                    login.peerAddress};
    return session;
}

unsigned short CSessionsContainer::NextFreeTsih(
    unsigned short last, const std::function<bool(unsigned short)>& isInUse) {
    unsigned short candidate = last;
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

std::vector<std::weak_ptr<CSession>> CSessionsContainer::GetLiveSessions(
    const CSession* except) const {
    std::vector<std::weak_ptr<CSession>> live;
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    for (const auto& entry : m_Sessions) {
        const std::weak_ptr<CSession>& session = entry.second.session;
        // Compared by address, without taking a reference: one taken here could be the last.
        if (!session.expired() && entry.second.address != except) {
            live.push_back(session);
        }
    }
    return live;
}

std::size_t CSessionsContainer::GetCommandsInFlight() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    std::size_t count = 0;
    for (const auto& entry : m_Sessions) {
        if (!entry.second.session.expired() && entry.second.inFlight) {
            count += entry.second.inFlight->load();
        }
    }
    return count;
}

std::size_t CSessionsContainer::GetSessionCount() const {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    std::size_t count = 0;
    for (const auto& entry : m_Sessions) {
        if (!entry.second.session.expired()) {
            ++count;
        }
    }
    return count;
}

std::vector<SSessionInfo> CSessionsContainer::GetSessionInfos() const {
    std::vector<std::pair<std::shared_ptr<CSession>, SSessionInfo>> copied;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        for (const auto& [tsih, entry] : m_Sessions) {
            std::shared_ptr<CSession> session = entry.session.lock();
            if (!session) {
                continue;
            }
            SSessionInfo info;
            info.tsih = tsih;
            info.isid = entry.isidText;
            info.initiatorName = entry.initiatorName;
            info.targetName = entry.targetName;
            info.loginTime = entry.created;
            for (const auto& [cid, connection] : entry.connections) {
                if (!connection.port.expired()) {
                    info.connections.push_back(
                        SConnectionInfo{cid, connection.localAddress, connection.peerAddress});
                }
            }
            copied.emplace_back(std::move(session), std::move(info));
        }
    }
    // Outside the lock: the last reference to a session may go here, and its end waits for its
    // thread.
    std::vector<SSessionInfo> infos;
    for (auto& [session, info] : copied) {
        const auto& context = session->GetSessionContext();
        const ESessionType type = context->GetType();
        info.type = type == ESessionType::Discovery ? ESessionKind::Discovery
                    : type == ESessionType::Normal  ? ESessionKind::Normal
                                                    : ESessionKind::LoggingIn;
        info.parameters = context->GetSessionParameters()->Describe();
        info.counters = context->GetCounters()->Get();
        info.commandsInFlight = session->GetCommandsInFlight();
        infos.push_back(std::move(info));
    }
    copied.clear();
    return infos;
}

bool CSessionsContainer::CloseSession(unsigned short tsih, const std::string& why) {
    std::list<std::shared_ptr<synch::failure_port_t>> connections;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        const auto it = m_Sessions.find(tsih);
        if (it == m_Sessions.end() || it->second.session.expired()) {
            return false;
        }
        for (const auto& connection : it->second.connections) {
            connections.push_back(connection.second.port.lock());
        }
    }
    for (const auto& connection : connections) {
        Close(connection, why);
    }
    return true;
}

std::size_t CSessionsContainer::CloseTargetSessions(const std::string& targetName,
                                                    const std::string& why) {
    const std::string key = Key(targetName);
    std::list<std::shared_ptr<synch::failure_port_t>> connections;
    std::size_t sessions = 0;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        for (const auto& [tsih, entry] : m_Sessions) {
            if (entry.session.expired() || entry.target != key) {
                continue;
            }
            ++sessions;
            for (const auto& connection : entry.connections) {
                connections.push_back(connection.second.port.lock());
            }
        }
    }
    for (const auto& connection : connections) {
        Close(connection, why);
    }
    return sessions;
}

}  // namespace iscsilib::target
