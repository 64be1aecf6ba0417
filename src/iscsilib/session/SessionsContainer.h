// CSessionsContainer: the server's sessions by TSIH, each with the initiator it belongs to (its
// ISID and InitiatorName, and its target) and its connections by CID. The loop of each
// connection calls InitiateSession for the connection's first Login Request, and the login
// calls CompleteLogin once it has passed authentication and authorization, just before it is
// granted the full feature (or discovery) phase. Until then nothing of another session changes:
// - TSIH 0 creates a session with a free TSIH. When, at CompleteLogin, a logged-in session has
//   the same initiator, ISID and target, this is session reinstatement (RFC 3720, section
//   5.3.5): the old session's connections are closed and its commands aborted without answers
//   before the new one goes on; nothing waits for it to end.
// - Any other TSIH joins its logged-in session only from the same initiator and ISID, for the
//   same target, and only as connection reinstatement (section 5.3.4): at CompleteLogin the old
//   connection with that CID is closed. Sessions have one connection (MaxConnections 1), so a
//   new CID is refused.
// The container does not keep sessions alive: a session ends when the last connection holding
// it lets it go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/thread/condition_variable.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/SessionInfo.h"
#include "iscsilib/connection/IConnectionSessions.h"
#include "iscsilib/connection/IscsiServerCtx.h"
#include "iscsilib/session/Session.h"
#include "iscsilib/support/FailurePort.h"

namespace iscsilib::target {

class CSessionsContainer : public IConnectionSessions,
                           public std::enable_shared_from_this<CSessionsContainer> {
public:
    // How long session reinstatement waits for the old session to end, by default.
    static constexpr long kReinstatementWaitMs = 5000;

    // settings: what every new session is given (its peers are filled in here, when the
    // container is held by a shared pointer).
    explicit CSessionsContainer(std::shared_ptr<CIscsiServerCtx> serverCtx,
                                SSessionSettings settings = SSessionSettings{},
                                long reinstatementWaitMs = kReinstatementWaitMs);
    CSessionsContainer(const CSessionsContainer&) = delete;
    CSessionsContainer& operator=(const CSessionsContainer&) = delete;
    ~CSessionsContainer();

    // tsih 0: a new session whose CmdSN window starts at cmdSn; raises CLoginExc
    // OutOfResources when every TSIH is held by a live session. Otherwise the logged-in session
    // of that TSIH (cmdSn unused); raises CLoginExc SessionDoesNotExist when there is no such
    // session for this initiator and ISID, CannotIncludeInSession for another target, and
    // TooManyConnections for a new CID. Ends nothing.
    std::shared_ptr<CSession> InitiateSession(const SConnectionLogin& login);
    // The login of the connection has passed its checks (login as given to InitiateSession).
    // tsih 0: the initiator's other logged-in session of the same ISID and target (if any) is
    // ended first (its connections closed, its commands aborted; nothing waits). Otherwise
    // the session's connection with the same CID is replaced and closed; raises as
    // InitiateSession when the session is gone meanwhile. Called on the connection's loop.
    void CompleteLogin(const SConnectionLogin& login, unsigned short tsih) override;

    // A login refused before it reached a session, for the server's statistics.
    void CountLoginRefused(unsigned int status) override { m_ServerCtx->CountLoginRefused(status); }
    // InitiateSession, for a connection's dispatch (IConnectionSessions).
    std::shared_ptr<IConnectionSession> BindConnection(const SConnectionLogin& login) override {
        return InitiateSession(login);
    }

    const std::shared_ptr<CIscsiServerCtx>& GetServerContext() const override {
        return m_ServerCtx;
    }
    // The number of live sessions.
    std::size_t GetSessionCount() const;
    // Every live session but except, as weak references: nothing here keeps a session alive.
    std::vector<std::weak_ptr<CSession>> GetLiveSessions(const CSession* except) const;
    // Commands in flight in all live sessions, read from their counters without touching them.
    std::size_t GetCommandsInFlight() const;
    // What the host may show of every live session, by TSIH. The container's lock is held only
    // to copy the entries; no session lock is taken.
    std::vector<SSessionInfo> GetSessionInfos() const;
    // Closes the connections of the live session with this TSIH; false when there is none.
    bool CloseSession(unsigned short tsih, const std::string& why);
    // Closes the connections of every live session logged in to the target (its name in any
    // letter case); returns how many sessions that was.
    std::size_t CloseTargetSessions(const std::string& targetName, const std::string& why);

    // The first TSIH after last, counting on past 0xFFFF to 1, that is not in use; 0 when all
    // 65535 are. 0 itself is never handed out: a Login Request's TSIH 0 asks for a new session.
    static unsigned short NextFreeTsih(unsigned short last,
                                       const std::function<bool(unsigned short)>& isInUse);

private:
    // Set once the session's destructor has returned (its thread has ended).
    struct SEnd {
        boost::mutex mutex;
        boost::condition_variable ended;
        bool done = false;  // guarded by mutex
    };
    struct SEntry {
        // Weak, so that a session no connection holds ends (its thread stops, its memory is
        // freed); expired entries are pruned when a new TSIH is handed out.
        std::weak_ptr<CSession> session;
        std::shared_ptr<SEnd> end;
        std::shared_ptr<const std::atomic<std::size_t>> inFlight;  // the session's count
        const CSession* address = nullptr;                         // compared, never followed
        std::string isid;
        std::string initiator;  // normalised
        std::string target;     // normalised
        bool ending = false;    // reinstated: waiting for it to end
        std::string isidText;   // as the host is shown it
        std::string initiatorName;
        std::string targetName;  // as sent
        std::chrono::system_clock::time_point created;
        bool loggedIn = false;  // its login has completed; only then can it be reinstated
        struct SConnection {
            std::weak_ptr<synch::failure_port_t> port;
            std::weak_ptr<CResponseQueue> answers;
            std::string localAddress;
            std::string peerAddress;
        };
        std::map<unsigned short, SConnection> connections;  // by CID
    };

    // The logged-in session the login names and its entry, checked as InitiateSession says;
    // needs m_Mutex.
    SEntry& FindJoined(const SConnectionLogin& login, std::shared_ptr<CSession>& session);
    // Replaces the connection of the login's CID in its session and closes the old one.
    void ReplaceConnection(const SConnectionLogin& login);
    // Closes the connections of the initiator's logged-in session of the same ISID and target
    // other than tsih, if any, and waits for it to end; then tsih counts as logged in.
    void EndReinstatedSession(const SConnectionLogin& login, unsigned short tsih);
    std::shared_ptr<CSession> CreateSession(const SConnectionLogin& login);

    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const SSessionSettings m_Settings;
    const long m_ReinstatementWaitMs;
    mutable boost::mutex m_Mutex;
    unsigned short m_LastTsih = 1;                // guarded by m_Mutex; the first session gets 2
    std::map<unsigned short, SEntry> m_Sessions;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
