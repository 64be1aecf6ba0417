// CIscsiServerImpl: what CIscsiServer does. It listens on the first free port of its search
// order (3260 first), accepts connections on its own thread and gives each one a
// CAsyncConnectionHandler. Targets are registered and unregistered from any thread while it
// runs; destroying it ends every connection.
#pragma once

#include <atomic>
#include <cstddef>
#include <list>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "iscsilib/IscsiServer.h"
#include "iscsilib/support/SocketDev.h"
#include "iscsilib/support/Thread.h"
#include "iscsilib/target/server/IscsiServerCtx.h"
#include "iscsilib/target/server/WorkerPool.h"
#include "iscsilib/target/session/DataBudget.h"
#include "iscsilib/target/session/Session.h"

namespace iscsilib::target {

class CAsyncConnectionHandler;
class CSessionsContainer;

class CIscsiServerImpl {
public:
    using SStats = CIscsiServer::SStats;

    // Binds the listening socket and starts the server thread. Throws "Unable to find free
    // port." when no port of the search order can be bound.
    explicit CIscsiServerImpl(const SServerSettings& settings);
    ~CIscsiServerImpl();
    CIscsiServerImpl(const CIscsiServerImpl&) = delete;
    CIscsiServerImpl& operator=(const CIscsiServerImpl&) = delete;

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
    SSessionSettings SessionSettings() const;

    const SServerSettings m_Settings;
    int m_Port = 0;
    std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    std::shared_ptr<CWorkerPool> m_Workers;
    std::shared_ptr<CDataBudget> m_Budget;
    std::shared_ptr<CSessionsContainer> m_Sessions;
    std::shared_ptr<boost::asio::io_context> m_IoService;
    // Touched by the server thread while it runs, then by the destructor; no lock.
    std::list<std::shared_ptr<CAsyncConnectionHandler>> m_Handlers;
    std::shared_ptr<acceptor_t> m_Acceptor;
    std::shared_ptr<synch::thread_t> m_Thread;
    const std::shared_ptr<std::atomic<long>> m_OpenConnections;
};

}  // namespace iscsilib::target
