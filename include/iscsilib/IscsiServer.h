// CIscsiServer: the library's entry object. The host constructs one; it listens on the first
// free port of its search order (3260 first), accepts connections on its own thread and serves
// them. The host registers and unregisters targets from any thread while it runs; destroying
// it ends every connection. The machinery lives in CIscsiServerImpl, so that this header
// pulls in no networking or threading headers.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/ServerSettings.h"

namespace iscsilib::target {

class CIscsiServerImpl;

class CIscsiServer {
public:
    // What a host may show about a running server; read without touching the I/O path.
    struct SStats {
        long connections = 0;              // connections whose threads have not both ended
        std::size_t sessions = 0;          // sessions in the container
        std::size_t commandsInFlight = 0;  // commands accepted and not completed, all sessions
        unsigned long long dataBytes = 0;  // command data held, within serverDataBytes
    };

    // Binds the listening socket and starts the server thread. Throws "Unable to find free
    // port." when no port of the search order can be bound.
    CIscsiServer(int lower, int upper);
    explicit CIscsiServer(const SServerSettings& settings);
    virtual ~CIscsiServer();
    CIscsiServer(const CIscsiServer&) = delete;
    CIscsiServer& operator=(const CIscsiServer&) = delete;

    int GetPort() const;
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    void UnregisterTarget(const std::string& name);
    SStats GetStats() const;

private:
    std::unique_ptr<CIscsiServerImpl> m_Impl;
};

}  // namespace iscsilib::target
