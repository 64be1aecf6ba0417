// CIscsiServer: the library's entry object. The host constructs one with a range of TCP ports;
// it listens on the first free port of its search order (3260 first), accepts connections on
// its own thread and gives each one a CAsyncConnectionHandler. The host registers and
// unregisters targets from any thread while it runs; destroying it ends every connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "iscsilib/support/SocketDev.h"
#include "iscsilib/support/Thread.h"
#include "iscsilib/target/server/IscsiServerCtx.h"
#include "iscsilib/target/server/IscsiTarget.h"

namespace iscsilib::target {

class CAsyncConnectionHandler;
class CSessionsContainer;

class CIscsiServer {
public:
    // What a host may show about a running server; read without touching the I/O path.
    struct SStats {
        long connections = 0;      // connections whose threads have not both ended
        std::size_t sessions = 0;  // sessions in the container
    };

    // Binds the listening socket and starts the server thread. Throws "Unable to find free
    // port." when no port of the search order can be bound.
    CIscsiServer(int lower, int upper);
    virtual ~CIscsiServer();
    CIscsiServer(const CIscsiServer&) = delete;
    CIscsiServer& operator=(const CIscsiServer&) = delete;

    int GetPort() const { return m_Port; }
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    void UnregisterTarget(const std::string& name);
    SStats GetStats() const;

private:
    using acceptor_t = boost::asio::ip::tcp::acceptor;

    std::shared_ptr<acceptor_t> StartListen(int lower, int upper, int& port);
    bool TryPort(int port, std::shared_ptr<acceptor_t>& acceptor);
    void RunServer();
    std::shared_ptr<io::socket_dev_t> StartAccept();
    void HandleAcceptedConnection(const std::shared_ptr<io::socket_dev_t>& socket,
                                  const boost::system::error_code& error);
    void CleanupClientThreads();

    int m_Port = 0;
    std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    std::shared_ptr<CSessionsContainer> m_Sessions;
    std::shared_ptr<boost::asio::io_service> m_IoService;
    // Touched by the server thread while it runs, then by the destructor; no lock.
    std::list<std::shared_ptr<CAsyncConnectionHandler>> m_Handlers;
    std::shared_ptr<acceptor_t> m_Acceptor;
    std::shared_ptr<synch::thread_t> m_Thread;
    const std::shared_ptr<std::atomic<long>> m_OpenConnections;
};

}  // namespace iscsilib::target
