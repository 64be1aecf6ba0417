#include "iscsilib/target/server/IscsiServerImpl.h"

#include <algorithm>
#include <chrono>

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/post.hpp>

#include "iscsilib/Logging.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/auth/Chap.h"
#include "iscsilib/target/server/AsyncConnectionHandler.h"
#include "iscsilib/target/session/SessionsContainer.h"

namespace iscsilib::target {
namespace {

constexpr int kWellKnownPort = 3260;  // RFC 3720, section 13.7
constexpr int kListenBacklog = 128;
// After a failed accept (no descriptor left, no buffer space) the next one waits this long,
// doubling up to the maximum while the failures go on, so that a lasting shortage neither
// spins the server thread nor floods the log.
constexpr long kFirstBackoffMs = 10;
constexpr long kMaxBackoffMs = 1000;

const SServerSettings& CheckSettings(const SServerSettings& settings) {
    if (settings.commandWindow < 1 || settings.commandWindow > SServerSettings::kMaxCommandWindow) {
        throw exc::CRuntimeExc("Command window [%1] is out of range [1, %2].",
                               settings.commandWindow, SServerSettings::kMaxCommandWindow);
    }
    chap::CheckSettings(settings.discoveryChap);
    return settings;
}

}  // namespace

CIscsiServerImpl::CIscsiServerImpl(const SServerSettings& settings)
    : m_Settings(CheckSettings(settings)),
      m_ServerCtx(std::make_shared<CIscsiServerCtx>()),
      m_Workers(std::make_shared<CWorkerPool>(m_Settings.workers)),
      m_Budget(std::make_shared<CDataBudget>(m_Settings.serverDataBytes)),
      m_Sessions(std::make_shared<CSessionsContainer>(m_ServerCtx, SessionSettings())),
      // The I/O service also makes writes to a connection closed by the peer fail with EPIPE
      // instead of ending the process (it ignores SIGPIPE).
      m_IoService(std::make_shared<boost::asio::io_context>()) {
    logging::trace_t trace(IscsiLog(), "Starting iSCSI target server.");
    m_ServerCtx->SetDiscoveryChap(m_Settings.discoveryChap);
    m_Listeners.emplace_back(*m_IoService);
    m_Listeners.back().acceptor = StartListen(m_Settings.lowerPort, m_Settings.upperPort, m_Port);
    m_Thread = std::make_shared<synch::thread_t>(
        [this] { RunServer(); },
        util::str_format("iSCSI server on port [%1]", {util::str(m_Port)}));
    trace.ok(util::str_format("iSCSI target server started at port [%1].", {util::str(m_Port)}));
}

CIscsiServerImpl::~CIscsiServerImpl() {
    // The acceptors and timers belong to the server thread: cancel them there. The cancelled
    // accepts report the cancellation and start nothing new; the stop that follows ends the
    // I/O service even if other work were pending.
    // Raw pointer: handlers still queued when the service is released must not keep it alive,
    // and it outlives the server thread, which is joined below.
    boost::asio::io_context* service = m_IoService.get();
    boost::asio::post(*service, [this, service] {
        m_Stopping = true;
        for (SListener& listener : m_Listeners) {
            boost::system::error_code ignored;
            listener.acceptor->cancel(ignored);
            listener.retry.cancel();
        }
        boost::asio::post(*service, [service] { service->stop(); });
    });
    m_Thread.reset();  // waits for the server thread
    m_Listeners.clear();
    while (!m_Handlers.empty()) {
        m_Handlers.pop_front();
    }
    m_IoService.reset();
    m_Sessions.reset();
    m_Budget.reset();
    m_Workers.reset();  // joins the workers unless a session still alive holds them
    m_ServerCtx.reset();
}

void CIscsiServerImpl::RegisterTarget(std::shared_ptr<CIscsiTarget> target) {
    IscsiLog().info(util::str_format("Registering iSCSI target: [%1].", {target->GetTargetName()}));
    m_ServerCtx->RegisterTarget(std::move(target));
}

void CIscsiServerImpl::UnregisterTarget(const std::string& name) {
    IscsiLog().info(util::str_format("Unregistering iSCSI target: [%1].", {name}));
    m_ServerCtx->UnregisterTarget(name);
}

SSessionSettings CIscsiServerImpl::SessionSettings() const {
    SSessionSettings session;
    session.window = m_Settings.commandWindow;
    session.workers = m_Workers;
    session.budget = m_Budget;
    session.sessionDataBytes = m_Settings.connectionDataBytes;
    session.immediateScsiCommands = m_Settings.immediateCommands;
    return session;
}

CIscsiServerImpl::SStats CIscsiServerImpl::GetStats() const {
    SStats stats;
    stats.connections = m_OpenConnections.load();
    stats.sessions = m_Sessions->GetSessionCount();
    for (const auto& session : m_Sessions->GetLiveSessions(nullptr)) {
        stats.commandsInFlight += session->GetCommandsInFlight();
    }
    stats.dataBytes = m_Budget->GetReserved();
    return stats;
}

std::shared_ptr<CIscsiServerImpl::acceptor_t> CIscsiServerImpl::StartListen(int lower,
                                                                            int upper,
                                                                            int& port) {
    std::shared_ptr<acceptor_t> acceptor;
    // The well-known port first, when the range reaches beyond it; then the range from its
    // lower bound, always up to 3259.
    if (upper > kWellKnownPort) {
        for (int candidate = kWellKnownPort; candidate < upper; ++candidate) {
            if (TryPort(candidate, acceptor)) {
                port = candidate;
                return acceptor;
            }
        }
    }
    for (int candidate = lower; candidate < kWellKnownPort; ++candidate) {
        if (TryPort(candidate, acceptor)) {
            port = candidate;
            return acceptor;
        }
    }
    throw exc::CRuntimeExc("Unable to find free port.");
}

bool CIscsiServerImpl::TryPort(int port, std::shared_ptr<acceptor_t>& acceptor) {
    if (port < 0 || port > 0xffff) {
        return false;
    }
    acceptor = std::make_shared<acceptor_t>(*m_IoService);
    acceptor->open(boost::asio::ip::tcp::v4());  // throws "open: ..."
    // A restart binds its port again while connections of the last run sit in TIME_WAIT; a
    // port another socket listens on stays refused.
    acceptor->set_option(acceptor_t::reuse_address(true));
    boost::system::error_code error;
    acceptor->bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(),
                                                  static_cast<unsigned short>(port)),
                   error);
    if (error) {
        return false;
    }
    acceptor->listen(kListenBacklog, error);
    // With address reuse two sockets may both bind a port; the one that listens second is
    // refused here, and the port is as busy as if its bind had failed.
    if (error == boost::asio::error::address_in_use) {
        return false;
    }
    if (error) {
        throw boost::system::system_error(error, "listen");
    }
    return true;
}

void CIscsiServerImpl::RunServer() {
    try {
        logging::trace_t trace(IscsiLog(), "iSCSI server is ready to accept connections.");
        for (SListener& listener : m_Listeners) {
            StartAccept(listener);
        }
        m_IoService->run();
        trace.ok("iSCSI server was stopped.");
    } catch (const std::exception& e) {
        exc::RegenTraceExc("iSCSI server thread has failed.", e);
    }
}

void CIscsiServerImpl::StartAccept(SListener& listener) {
    auto socket = std::make_shared<io::socket_dev_t>(*m_IoService);
    listener.acceptor->async_accept(
        socket->socket(), [this, &listener, socket](const boost::system::error_code& error) {
            HandleAcceptedConnection(listener, socket, error);
        });
}

void CIscsiServerImpl::HandleAcceptedConnection(SListener& listener,
                                                const std::shared_ptr<io::socket_dev_t>& socket,
                                                const boost::system::error_code& error) {
    if (error) {
        IscsiLog().warn(util::str_format("Failed to accept new connection. %1", {error.message()}));
        if (!m_Stopping && error != boost::asio::error::operation_aborted) {
            RetryAccept(listener);
        }
        return;
    }
    listener.backoffMs = 0;
    try {
        StartConnection(socket);
    } catch (const std::exception& e) {
        // Threads that cannot be created, say: this connection closes (its socket goes with
        // the last reference), the server goes on.
        IscsiLog().err("Failed to start serving connection [%1].", socket->GetRemoteEndpoint(), e);
    }
    StartAccept(listener);
}

void CIscsiServerImpl::RetryAccept(SListener& listener) {
    listener.backoffMs =
        listener.backoffMs == 0 ? kFirstBackoffMs : std::min(2 * listener.backoffMs, kMaxBackoffMs);
    listener.retry.expires_after(std::chrono::milliseconds(listener.backoffMs));
    listener.retry.async_wait([this, &listener](const boost::system::error_code& error) {
        if (!error && !m_Stopping) {
            StartAccept(listener);
        }
    });
}

void CIscsiServerImpl::StartConnection(const std::shared_ptr<io::socket_dev_t>& socket) {
    socket->OnAccepted();
    // Each PDU leaves in one write and initiators wait for the answers.
    util::set_nagle_alg_safe(*socket, false);
    // The last thread of the connection asks the server thread to release it at once. Weak:
    // a thread that outlives the server must not keep the I/O service.
    std::weak_ptr<boost::asio::io_context> service = m_IoService;
    auto onFinished = [this, service] {
        if (auto alive = service.lock()) {
            boost::asio::post(*alive, [this] { CleanupClientThreads(); });
        }
    };
    m_Handlers.push_back(std::make_shared<CAsyncConnectionHandler>(
        socket, socket->GetRemoteEndpoint(), socket->GetLocalEndpoint(), m_Sessions,
        std::move(onFinished)));
    ++m_OpenConnections;
}

void CIscsiServerImpl::CleanupClientThreads() {
    for (auto it = m_Handlers.begin(); it != m_Handlers.end();) {
        if ((*it)->IsFinished()) {
            it = m_Handlers.erase(it);
            --m_OpenConnections;
        } else {
            ++it;
        }
    }
}

}  // namespace iscsilib::target
