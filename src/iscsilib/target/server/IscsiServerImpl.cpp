#include "iscsilib/target/server/IscsiServerImpl.h"

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/placeholders.hpp>
#include <boost/asio/post.hpp>

#include "iscsilib/Logging.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/server/AsyncConnectionHandler.h"
#include "iscsilib/target/session/SessionsContainer.h"

namespace iscsilib::target {
namespace {

constexpr int kWellKnownPort = 3260;  // RFC 3720, section 13.7
constexpr int kListenBacklog = 128;

const SServerSettings& CheckSettings(const SServerSettings& settings) {
    if (settings.commandWindow < 1 || settings.commandWindow > SServerSettings::kMaxCommandWindow) {
        throw exc::CRuntimeExc("Command window [%1] is out of range [1, %2].",
                               settings.commandWindow, SServerSettings::kMaxCommandWindow);
    }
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
      m_IoService(std::make_shared<boost::asio::io_context>()),
      m_OpenConnections(std::make_shared<std::atomic<long>>(0)) {
    logging::trace_t trace(IscsiLog(), "Starting iSCSI target server.");
    m_Acceptor = StartListen(m_Settings.lowerPort, m_Settings.upperPort, m_Port);
    m_Thread = std::make_shared<synch::thread_t>(
        [this] { RunServer(); },
        util::str_format("iSCSI server on port [%1]", {util::str(m_Port)}));
    trace.ok(util::str_format("iSCSI target server started at port [%1].", {util::str(m_Port)}));
}

CIscsiServerImpl::~CIscsiServerImpl() {
    // The acceptor belongs to the server thread: cancel the pending accept there. Its
    // completion reports the cancellation and starts no new accept; the stop that follows it
    // ends the I/O service even if other work were pending.
    // Raw pointers: handlers still queued when the service is released must not keep it
    // alive, and both objects outlive the server thread, which is joined below.
    boost::asio::io_context* service = m_IoService.get();
    acceptor_t* acceptor = m_Acceptor.get();
    boost::asio::post(*service, [service, acceptor] {
        boost::system::error_code ignored;
        acceptor->cancel(ignored);
        boost::asio::post(*service, [service] { service->stop(); });
    });
    m_Thread.reset();  // waits for the server thread
    m_Acceptor.reset();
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
    stats.connections = m_OpenConnections->load();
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
    boost::system::error_code error;
    acceptor->bind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(),
                                                  static_cast<unsigned short>(port)),
                   error);
    if (error) {
        return false;
    }
    acceptor->listen(kListenBacklog);  // throws "listen: ..."
    return true;
}

void CIscsiServerImpl::RunServer() {
    try {
        logging::trace_t trace(IscsiLog(), "iSCSI server is ready to accept connections.");
        StartAccept();
        m_IoService->run();
        trace.ok("iSCSI server was stopped.");
    } catch (const std::exception& e) {
        exc::RegenTraceExc("iSCSI server thread has failed.", e);
    }
}

std::shared_ptr<io::socket_dev_t> CIscsiServerImpl::StartAccept() {
    auto socket = std::make_shared<io::socket_dev_t>(*m_IoService);
    m_Acceptor->async_accept(socket->socket(),
                             [this, socket](const boost::system::error_code& error) {
                                 HandleAcceptedConnection(socket, error);
                             });
    return socket;
}

void CIscsiServerImpl::HandleAcceptedConnection(const std::shared_ptr<io::socket_dev_t>& socket,
                                                const boost::system::error_code& error) {
    if (error) {
        IscsiLog().warn(util::str_format("Failed to accept new connection. %1", {error.message()}));
        return;
    }
    socket->OnAccepted();
    m_ServerCtx->UpdateTargetAddress(socket->GetLocalEndpoint());
    // Each PDU leaves in one write and initiators wait for the answers.
    util::set_nagle_alg_safe(*socket, false);
    m_Handlers.push_back(std::make_shared<CAsyncConnectionHandler>(
        socket, socket->GetRemoteEndpoint(), m_Sessions, m_OpenConnections));
    CleanupClientThreads();
    StartAccept();
}

void CIscsiServerImpl::CleanupClientThreads() {
    for (auto it = m_Handlers.begin(); it != m_Handlers.end();) {
        if ((*it)->IsFinished()) {
            it = m_Handlers.erase(it);
        } else {
            ++it;
        }
    }
}

}  // namespace iscsilib::target
