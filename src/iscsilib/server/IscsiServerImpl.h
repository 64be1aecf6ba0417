// CIscsiServerImpl: what CIscsiServer does. It listens on the first free port of its search
// order (3260 first), accepts connections on its own thread ("iSCSI server on port [P]") and
// gives each one, in turn, to one of its event loops as a CConnection, which it releases as
// soon as the connection has finished. The threads are the server's own, the loops and the
// worker pool: none per connection or per session. Accept failures (out of descriptors, say)
// are retried after a short back-off, so only the server's own destruction ends accepting.
// Targets are registered and unregistered from any thread while it runs; destroying it ends
// every connection.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>

#include "iscsilib/IscsiServer.h"
#include "iscsilib/connection/IscsiServerCtx.h"
#include "iscsilib/session/DataBudget.h"
#include "iscsilib/session/Session.h"
#include "iscsilib/support/EventLoop.h"
#include "iscsilib/support/SocketDev.h"
#include "iscsilib/support/Thread.h"
#include "iscsilib/support/WorkerPool.h"

namespace iscsilib::target {

class CConnection;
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
    std::vector<CIscsiServer::SEndpoint> GetEndpoints() const;
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    void UnregisterTarget(const std::string& name);
    std::vector<std::shared_ptr<CIscsiTarget>> GetTargets() const;
    std::shared_ptr<CIscsiTarget> FindTarget(const std::string& name) const;
    SStats GetStats() const;
    std::vector<CIscsiServer::SSessionInfo> GetSessions() const;
    bool CloseSession(unsigned short tsih);
    void SetDiscoveryChap(const SChapSettings& chap);
    void SetAccessState(unsigned short portalGroupTag, EAccessState state);
    EAccessState GetAccessState(unsigned short portalGroupTag) const;

private:
    using acceptor_t = boost::asio::ip::tcp::acceptor;

    // One listening socket with its accept loop. Used by the server thread only, once built.
    struct SListener {
        std::shared_ptr<acceptor_t> acceptor;
        CIscsiServer::SEndpoint endpoint;
        boost::asio::steady_timer retry;  // the back-off after a failed accept
        long backoffMs = 0;               // 0 after a successful accept
        explicit SListener(boost::asio::io_context& service) : retry(service) {}
    };

    std::shared_ptr<acceptor_t> StartListen(int lower, int upper, int& port);
    bool TryPort(int port, std::shared_ptr<acceptor_t>& acceptor);
    // One listening socket for a listen address of the settings, in the portal group tag.
    void Listen(const SListenAddress& address, unsigned short portalGroupTag);
    // The portal groups of the bound listeners, in the states of the settings.
    std::shared_ptr<CTargetPortGroups> MakePortGroups() const;
    // Binds and listens; false when the port is taken. Other failures return false too unless
    // strict is set, when they raise.
    bool TryBind(const boost::asio::ip::tcp::endpoint& endpoint,
                 std::shared_ptr<acceptor_t>& acceptor,
                 bool strict);
    void RunServer();
    void StartAccept(SListener& listener);
    void HandleAcceptedConnection(SListener& listener,
                                  const std::shared_ptr<io::socket_dev_t>& socket,
                                  const boost::system::error_code& error);
    void RetryAccept(SListener& listener);
    // One served connection and the server's watch over it (login time limit, pings). Held
    // through a shared pointer, so that a timer completion can tell it is gone.
    struct SConnection {
        std::shared_ptr<CConnection> handler;
        boost::asio::steady_timer timer;
        std::chrono::steady_clock::time_point accepted;
        unsigned int pingTag = 0;  // of the ping not answered yet; 0: none
        std::chrono::steady_clock::time_point pingSent;
        explicit SConnection(boost::asio::io_context& service) : timer(service) {}
    };

    void StartConnection(const std::shared_ptr<io::socket_dev_t>& socket);
    // Checks the connection's limits again after the delay.
    void Watch(const std::shared_ptr<SConnection>& connection,
               std::chrono::steady_clock::duration delay);
    void CheckConnection(const std::shared_ptr<SConnection>& connection);
    void CleanupClientThreads();
    SSessionSettings SessionSettings() const;

    const SServerSettings m_Settings;
    int m_Port = 0;
    std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    std::shared_ptr<CWorkerPool> m_Workers;
    std::vector<std::shared_ptr<synch::event_loop_t>> m_Loops;
    std::size_t m_NextLoop = 0;  // server thread: the loop the next connection goes to
    std::shared_ptr<CDataBudget> m_Budget;
    std::shared_ptr<CSessionsContainer> m_Sessions;
    std::shared_ptr<boost::asio::io_context> m_IoService;
    // Touched by the server thread while it runs, then by the destructor; no lock.
    std::list<std::shared_ptr<SConnection>> m_Connections;
    std::list<SListener> m_Listeners;  // a list: completions hold references to its elements
    bool m_Stopping = false;           // server thread: the destructor has begun
    bool m_LimitLogged = false;        // server thread: this run of refusals has been logged
    unsigned int m_LastPingTag = 0;    // server thread
    std::shared_ptr<synch::thread_t> m_Thread;
    // Connections in m_Connections; lowered only after the handler (and with it the connection's
    // hold on its session) is released, so that the statistics never show a session without
    // its connection.
    std::atomic<long> m_OpenConnections{0};
};

}  // namespace iscsilib::target
