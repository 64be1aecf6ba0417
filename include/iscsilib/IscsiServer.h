// CIscsiServer: the library's entry object. The host constructs one; it listens on the first
// free port of its range, accepts connections on its own thread and serves them. The host
// registers and unregisters targets, lists the sessions and closes them from any thread while
// it runs; destroying it ends every connection. The machinery lives in CIscsiServerImpl, so
// that this header pulls in no networking or threading headers.
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iscsilib/IoCounters.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/ServerSettings.h"
#include "iscsilib/SessionInfo.h"

namespace iscsilib::target {

class CIscsiServerImpl;

class CIscsiServer {
public:
    // What a host may show about a running server; read without touching the I/O path.
    struct SStats {
        long connections = 0;                  // connections not released yet
        std::size_t sessions = 0;              // sessions in the container
        std::size_t commandsInFlight = 0;      // commands accepted and not completed, all sessions
        unsigned long long dataBytes = 0;      // command data held, within serverDataBytes
        unsigned long long unmappedBytes = 0;  // given back by the registered targets' units
        // Logins answered with a failure status, by that status (CLoginExc::EStatus values),
        // since the server started.
        std::map<unsigned int, unsigned long long> loginsRefused;
    };

    // What GetSessions copies of a session and its connections (iscsilib/SessionInfo.h).
    using SConnectionInfo = target::SConnectionInfo;
    using ESessionKind = target::ESessionKind;
    using SSessionInfo = target::SSessionInfo;

    // A bound listening socket.
    struct SEndpoint {
        std::string address;  // as in the settings ("0.0.0.0" for the two-number search)
        int port = 0;
        unsigned short portalGroupTag = 1;  // its target portal group
    };

    // Binds the listening sockets and starts the server thread. The two-number form tries
    // lower, lower + 1, ..., upper - 1 and throws "Unable to find free port." when none of them
    // can be bound (also when the range is empty); a listen address,
    // "Unable to find free port in [%1] on [%2]." with its range and address.
    CIscsiServer(int lower, int upper);
    explicit CIscsiServer(const SServerSettings& settings);
    virtual ~CIscsiServer();
    CIscsiServer(const CIscsiServer&) = delete;
    CIscsiServer& operator=(const CIscsiServer&) = delete;

    // The port of the first listening socket.
    int GetPort() const;
    // Every listening socket, in the order of the settings.
    std::vector<SEndpoint> GetEndpoints() const;
    // Raises "Invalid iSCSI target name [%1]: %2." and "ISCSI target [%1] has already been
    // registered." (names compare in any letter case).
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    // Makes the target invisible to logins and discovery and closes the connections of every
    // session logged in to it: their running commands end, their initiators see the
    // connection close. Raises "ISCSI target [%1] not found.".
    void UnregisterTarget(const std::string& name);
    // The registered targets in the order of their names (in lower case); an empty pointer for
    // an unknown name.
    std::vector<std::shared_ptr<CIscsiTarget>> GetTargets() const;
    std::shared_ptr<CIscsiTarget> FindTarget(const std::string& name) const;
    SStats GetStats() const;
    // Logins to discovery sessions that follow need CHAP with these credentials
    // (SChapSettings{} turns it off). Raises for settings that cannot be used: see SChapSettings.
    void SetDiscoveryChap(const SChapSettings& chap);
    // Every live session by TSIH, copied without holding up the I/O path.
    std::vector<SSessionInfo> GetSessions() const;
    // Closes the connections of the session with this TSIH; false when there is no such
    // session.
    bool CloseSession(unsigned short tsih);

    // Changes the asymmetric access state of a target portal group (see EAccessState); every
    // session is told of the change by a unit attention (ASYMMETRIC ACCESS STATE CHANGED) on its
    // next command to each unit. Raises "Unknown target portal group [%1]." for a tag none of
    // the listen addresses has.
    void SetAccessState(unsigned short portalGroupTag, EAccessState state);
    EAccessState GetAccessState(unsigned short portalGroupTag) const;

private:
    std::unique_ptr<CIscsiServerImpl> m_Impl;
};

}  // namespace iscsilib::target
