// CIscsiServer: the library's entry object. The host constructs one; it listens on the first
// free port of its range, accepts connections on its own thread and serves
// them. The host registers and unregisters targets from any thread while it runs; destroying
// it ends every connection. The machinery lives in CIscsiServerImpl, so that this header
// pulls in no networking or threading headers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/ServerSettings.h"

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
    };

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
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    void UnregisterTarget(const std::string& name);
    SStats GetStats() const;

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
