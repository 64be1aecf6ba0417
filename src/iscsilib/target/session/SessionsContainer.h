// CSessionsContainer: the server's sessions by TSIH. The receiving thread of each connection
// calls InitiateSession for the connection's first Login Request: TSIH 0 creates a session
// with a free TSIH, any other TSIH finds its live session. The container does not keep
// sessions alive: a session ends when the last connection holding it lets it go.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <vector>

#include <boost/thread/mutex.hpp>

#include "iscsilib/target/server/IscsiServerCtx.h"
#include "iscsilib/target/session/Session.h"

namespace iscsilib::target {

class CSessionsContainer : public std::enable_shared_from_this<CSessionsContainer> {
public:
    // settings: what every new session is given (its peers are filled in here, when the
    // container is held by a shared pointer).
    explicit CSessionsContainer(std::shared_ptr<CIscsiServerCtx> serverCtx,
                                SSessionSettings settings = SSessionSettings{});
    CSessionsContainer(const CSessionsContainer&) = delete;
    CSessionsContainer& operator=(const CSessionsContainer&) = delete;
    ~CSessionsContainer();

    // tsih 0: a new session whose CmdSN window starts at cmdSn; raises CLoginExc
    // OutOfResources when every TSIH is held by a live session. Otherwise the live session of
    // that TSIH (cmdSn unused); raises CLoginExc SessionDoesNotExist when there is none.
    std::shared_ptr<CSession> InitiateSession(unsigned short tsih, unsigned int cmdSn);

    // The number of live sessions.
    std::size_t GetSessionCount() const;
    // Every live session but except.
    std::vector<std::shared_ptr<CSession>> GetLiveSessions(const CSession* except) const;

    // The first TSIH after last, counting on past 0xFFFF to 1, that is not in use; 0 when all
    // 65535 are. 0 itself is never handed out: a Login Request's TSIH 0 asks for a new session.
    static unsigned short NextFreeTsih(unsigned short last,
                                       const std::function<bool(unsigned short)>& isInUse);

private:
    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const SSessionSettings m_Settings;
    mutable boost::mutex m_Mutex;
    unsigned short m_LastTsih = 1;  // guarded by m_Mutex; the first session gets 2
    // Weak, so that a session no connection holds ends (its thread stops, its memory is
    // freed); expired entries are pruned when a new TSIH is handed out.
    std::map<unsigned short, std::weak_ptr<CSession>> m_Sessions;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
