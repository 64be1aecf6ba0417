// IConnectionSessions: what a connection's opcode dispatch (CCommandsParser) needs of the
// server's sessions, which find or create its session at the connection's first Login Request.
// The session layer implements it (CSessionsContainer). Called on the connection's loop.
#pragma once

#include <memory>
#include <string>

#include "iscsilib/connection/IConnectionSession.h"
#include "iscsilib/connection/IscsiServerCtx.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/support/FailurePort.h"

namespace iscsilib::target {

// What the first Login Request of a connection says about where the connection belongs.
struct SConnectionLogin {
    unsigned short tsih = 0;
    unsigned int cmdSn = 0;
    unsigned short cid = 0;
    std::string isid;           // the six ISID bytes
    std::string initiatorName;  // as sent (compared in any letter case)
    std::string targetName;     // as sent; empty for a discovery session
    // The connection's failure port: failing it closes the connection, when a later login
    // reinstates it or its session.
    std::shared_ptr<synch::failure_port_t> connection;
    // The connection's answers, retired when a login with its CID replaces it.
    std::shared_ptr<CResponseQueue> answers;
    // The connection's endpoints ("ADDRESS:PORT"), for the host's list of sessions.
    std::string localAddress;
    std::string peerAddress;
};

class IConnectionSessions {
public:
    virtual ~IConnectionSessions() = default;

    // The session the connection's first Login Request names (see
    // CSessionsContainer::InitiateSession); raises CLoginExc when it is refused.
    virtual std::shared_ptr<IConnectionSession> BindConnection(const SConnectionLogin& login) = 0;
    // The login of the connection has passed its checks.
    virtual void CompleteLogin(const SConnectionLogin& login, unsigned short tsih) = 0;
    // A login refused before it reached a session, for the server's statistics.
    virtual void CountLoginRefused(unsigned int status) = 0;
    virtual const std::shared_ptr<CIscsiServerCtx>& GetServerContext() const = 0;
};

}  // namespace iscsilib::target
