#include "iscsilib/server/IscsiServerImpl.h"

#include <algorithm>
#include <chrono>
#include <future>
#include <list>
#include <string>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/thread/thread.hpp>

#include "iscsilib/Logging.h"
#include "iscsilib/auth/Chap.h"
#include "iscsilib/connection/Connection.h"
#include "iscsilib/scsi/UnitAttentions.h"
#include "iscsilib/session/SessionsContainer.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {
namespace {

// Room for bursts of logins (a host reconnecting its sessions) while the server thread is busy.
constexpr int kListenBacklog = 1024;
// After a failed accept (no descriptor left, no buffer space) the next one waits this long,
// doubling up to the maximum while the failures go on, so that a lasting shortage neither
// spins the server thread nor floods the log.
constexpr long kFirstBackoffMs = 10;
constexpr long kMaxBackoffMs = 1000;

// The tag of listen address i: its own, or its place in the list.
unsigned short PortalGroupTagOf(const SServerSettings& settings, std::size_t i) {
    const unsigned short tag = settings.listen[i].portalGroupTag;
    return tag != 0 ? tag : static_cast<unsigned short>(std::min<std::size_t>(i + 1, 0xffff));
}

const SServerSettings& CheckSettings(const SServerSettings& settings) {
    if (settings.commandWindow < 1 || settings.commandWindow > SServerSettings::kMaxCommandWindow) {
        throw exc::CRuntimeExc("Command window [%1] is out of range [1, %2].",
                               settings.commandWindow, SServerSettings::kMaxCommandWindow);
    }
    chap::CheckSettings(settings.discoveryChap);
    if (settings.maxOutstandingR2T < 1 || settings.maxOutstandingR2T > 65535) {
        throw exc::CRuntimeExc("MaxOutstandingR2T [%1] is out of range [1, 65535].",
                               settings.maxOutstandingR2T);
    }
    if (settings.pingIntervalMs != 0 && settings.pingTimeoutMs == 0) {
        throw exc::CRuntimeExc("NOP-In pings need a time-out of at least 1 ms.");
    }
    if (settings.keepaliveIdleS != 0 &&
        (settings.keepaliveIntervalS == 0 || settings.keepaliveCount == 0)) {
        throw exc::CRuntimeExc("TCP keepalive needs an interval and a count of at least 1.");
    }
    for (const SPortalGroupState& state : settings.accessStates) {
        bool found = settings.listen.empty() && state.portalGroupTag == 1;
        for (std::size_t i = 0; i < settings.listen.size(); ++i) {
            found = found || PortalGroupTagOf(settings, i) == state.portalGroupTag;
        }
        if (!found) {
            throw exc::CRuntimeExc("Unknown target portal group [%1].",
                                   static_cast<unsigned int>(state.portalGroupTag));
        }
    }
    return settings;
}

const char* AccessStateName(EAccessState state) {
    switch (state) {
        case EAccessState::ActiveOptimized:
            return "active/optimized";
        case EAccessState::ActiveNonOptimized:
            return "active/non-optimized";
        case EAccessState::Standby:
            return "standby";
        case EAccessState::Unavailable:
            return "unavailable";
        case EAccessState::Transitioning:
            return "transitioning";
    }
    return "unknown";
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
    const unsigned int loops = m_Settings.reactors != 0
                                   ? m_Settings.reactors
                                   : std::max(1u, boost::thread::hardware_concurrency());
    for (unsigned int i = 0; i < loops; ++i) {
        m_Loops.push_back(std::make_shared<synch::event_loop_t>(
            util::str_format("iSCSI loop %1", {util::str(i)})));
    }
    if (m_Settings.listen.empty()) {
        m_Listeners.emplace_back(*m_IoService);
        SListener& listener = m_Listeners.back();
        listener.acceptor = StartListen(m_Settings.lowerPort, m_Settings.upperPort, m_Port);
        listener.endpoint = {"0.0.0.0", m_Port};
    } else {
        for (std::size_t i = 0; i < m_Settings.listen.size(); ++i) {
            Listen(m_Settings.listen[i], PortalGroupTagOf(m_Settings, i));
        }
        m_Port = m_Listeners.front().endpoint.port;
    }
    m_ServerCtx->SetPortGroups(MakePortGroups());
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
        for (const auto& connection : m_Connections) {
            connection->timer.cancel();
        }
        boost::asio::post(*service, [service] { service->stop(); });
    });
    m_Thread.reset();  // waits for the server thread
    m_Listeners.clear();
    // Every connection ends on its loop; the loops then stop, and what their queues still
    // hold is released.
    for (const auto& connection : m_Connections) {
        connection->handler->Close("The server is shutting down.");
    }
    for (auto& loop : m_Loops) {
        auto drained = std::make_shared<std::promise<void>>();
        auto done = drained->get_future();
        loop->Post([drained] { drained->set_value(); });
        done.wait_for(std::chrono::seconds(5));
    }
    for (auto& loop : m_Loops) {
        loop->Stop();
    }
    // The sockets go while their loops' contexts still exist; the loops then go, or with the
    // last command that still refers to one.
    while (!m_Connections.empty()) {
        m_Connections.pop_front();
    }
    m_Loops.clear();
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
    // Its sessions go too: a target that is gone must not be read or written any more. A
    // session that is still logging in finds no target when it asks for the full feature phase.
    const std::size_t sessions =
        m_Sessions->CloseTargetSessions(name, "The target was unregistered.");
    if (sessions != 0) {
        IscsiLog().info(util::str_format("Closed [%1] sessions of iSCSI target [%2].",
                                         {util::str(sessions), name}));
    }
}

std::vector<std::shared_ptr<CIscsiTarget>> CIscsiServerImpl::GetTargets() const {
    const auto targets = m_ServerCtx->GetTargetsList();
    std::list<std::string> names;
    targets->EnumTargetNames(names);
    std::vector<std::shared_ptr<CIscsiTarget>> found;
    for (const auto& name : names) {
        if (auto target = targets->FindTarget(name)) {
            found.push_back(std::move(target));
        }
    }
    return found;
}

std::shared_ptr<CIscsiTarget> CIscsiServerImpl::FindTarget(const std::string& name) const {
    return m_ServerCtx->GetTargetsList()->FindTarget(name);
}

std::vector<CIscsiServer::SSessionInfo> CIscsiServerImpl::GetSessions() const {
    return m_Sessions->GetSessionInfos();
}

void CIscsiServerImpl::SetDiscoveryChap(const SChapSettings& chap) {
    chap::CheckSettings(chap);
    m_ServerCtx->SetDiscoveryChap(chap);
}

bool CIscsiServerImpl::CloseSession(unsigned short tsih) {
    const bool closed = m_Sessions->CloseSession(tsih, "The host closed the session.");
    if (closed) {
        IscsiLog().info(
            util::str_format("Closing session [%1] at the host's request.", {util::str(tsih)}));
    }
    return closed;
}

std::vector<CIscsiServer::SEndpoint> CIscsiServerImpl::GetEndpoints() const {
    std::vector<CIscsiServer::SEndpoint> endpoints;
    for (const SListener& listener : m_Listeners) {
        endpoints.push_back(listener.endpoint);
    }
    return endpoints;
}

SSessionSettings CIscsiServerImpl::SessionSettings() const {
    SSessionSettings session;
    session.window = m_Settings.commandWindow;
    session.workers = m_Workers;
    session.budget = m_Budget;
    session.sessionDataBytes = m_Settings.sessionDataBytes;
    session.immediateScsiCommands = m_Settings.immediateCommands;
    const EDigests digests = m_Settings.digests;
    session.limits.headerDigest = digests != EDigests::None;
    session.limits.dataDigest = digests == EDigests::Both || digests == EDigests::RequireBoth;
    session.limits.requireHeaderDigest =
        digests == EDigests::RequireHeader || digests == EDigests::RequireBoth;
    session.limits.requireDataDigest = digests == EDigests::RequireBoth;
    session.limits.immediateData = m_Settings.immediateData;
    session.limits.unsolicitedData = m_Settings.unsolicitedData;
    session.limits.maxOutstandingR2T = m_Settings.maxOutstandingR2T;
    // FirstBurstLength may not exceed MaxBurstLength (RFC 3720, section 12.14).
    session.limits.firstBurstLength = CSessionParameters::kTargetMaxBurstLength;
    return session;
}

CIscsiServerImpl::SStats CIscsiServerImpl::GetStats() const {
    SStats stats;
    stats.connections = m_OpenConnections.load();
    stats.sessions = m_Sessions->GetSessionCount();
    // From the sessions' counters: no session is held here, so none can end on this thread.
    stats.commandsInFlight = m_Sessions->GetCommandsInFlight();
    stats.dataBytes = m_Budget->GetReserved();
    for (const auto& target : GetTargets()) {
        stats.unmappedBytes += target->GetUnmappedBytes();
    }
    stats.loginsRefused = m_ServerCtx->GetLoginsRefused();
    return stats;
}

std::shared_ptr<CIscsiServerImpl::acceptor_t> CIscsiServerImpl::StartListen(int lower,
                                                                            int upper,
                                                                            int& port) {
    std::shared_ptr<acceptor_t> acceptor;
    // Only the range the host asked for, in order: a host that names one port on loopback must
    // never end up on another port, let alone the well-known one on every address.
    for (int candidate = lower; candidate < upper; ++candidate) {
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
    return TryBind(boost::asio::ip::tcp::endpoint(boost::asio::ip::address_v4::any(),
                                                  static_cast<unsigned short>(port)),
                   acceptor, /*strict=*/false);
}

std::shared_ptr<CTargetPortGroups> CIscsiServerImpl::MakePortGroups() const {
    std::vector<CTargetPortGroups::SGroup> groups;
    for (const SListener& listener : m_Listeners) {
        const auto same = [&listener](const CTargetPortGroups::SGroup& group) {
            return group.tag == listener.endpoint.portalGroupTag;
        };
        auto group = std::find_if(groups.begin(), groups.end(), same);
        if (group == groups.end()) {
            groups.emplace_back();
            group = std::prev(groups.end());
            group->tag = listener.endpoint.portalGroupTag;
        }
        group->portals.push_back({listener.endpoint.address, listener.endpoint.port});
    }
    for (const SPortalGroupState& state : m_Settings.accessStates) {
        for (auto& group : groups) {
            if (group.tag == state.portalGroupTag) {
                group.state = state.state;
            }
        }
    }
    return std::make_shared<CTargetPortGroups>(std::move(groups));
}

void CIscsiServerImpl::SetAccessState(unsigned short portalGroupTag, EAccessState state) {
    if (!m_ServerCtx->GetPortGroups()->SetState(portalGroupTag, state)) {
        return;
    }
    IscsiLog().info(util::str_format("Target portal group [%1] is now [%2].",
                                     {util::str(portalGroupTag), AccessStateName(state)}));
    // SPC-4 5.15.2.5: every I_T nexus of every unit learns of it (implicit change).
    const auto targets = m_ServerCtx->GetTargetsList();
    std::list<std::string> names;
    targets->EnumTargetNames(names);
    for (const auto& name : names) {
        const auto target = targets->FindTarget(name);
        if (!target) {
            continue;
        }
        std::list<unsigned long> luns;
        target->EnumLuns(luns);
        for (const unsigned long lun : luns) {
            if (const auto unit = target->FindLun(lun).Device) {
                CUnitAttentions::ForUnit(unit)->EstablishForAll(
                    CScsiExc::AsymmetricAccessStateChanged);
            }
        }
    }
}

EAccessState CIscsiServerImpl::GetAccessState(unsigned short portalGroupTag) const {
    return m_ServerCtx->GetPortGroups()->GetState(portalGroupTag);
}

void CIscsiServerImpl::Listen(const SListenAddress& address, unsigned short portalGroupTag) {
    boost::system::error_code error;
    const boost::asio::ip::address ip = boost::asio::ip::make_address(address.address, error);
    if (error) {
        throw exc::CRuntimeExc("Invalid listen address [%1].", address.address);
    }
    const std::string range =
        address.lowerPort == address.upperPort
            ? util::str(address.lowerPort)
            : util::str(address.lowerPort) + "-" + util::str(address.upperPort);
    if (address.lowerPort < 0 || address.upperPort > 0xffff ||
        address.lowerPort > address.upperPort) {
        throw exc::CRuntimeExc("Invalid port range [%1] for [%2].", range, address.address);
    }
    std::shared_ptr<acceptor_t> acceptor;
    for (int port = address.lowerPort; port <= address.upperPort; ++port) {
        if (TryBind(boost::asio::ip::tcp::endpoint(ip, static_cast<unsigned short>(port)), acceptor,
                    /*strict=*/true)) {
            m_Listeners.emplace_back(*m_IoService);
            SListener& listener = m_Listeners.back();
            listener.acceptor = std::move(acceptor);
            const auto bound = listener.acceptor->local_endpoint();
            listener.endpoint = {bound.address().to_string(), bound.port(), portalGroupTag};
            IscsiLog().info(
                util::str_format(ip.is_v6() ? "Listening on [[%1]:%2]." : "Listening on [%1:%2].",
                                 {listener.endpoint.address, util::str(listener.endpoint.port)}));
            return;
        }
    }
    throw exc::CRuntimeExc("Unable to find free port in [%1] on [%2].", range, address.address);
}

bool CIscsiServerImpl::TryBind(const boost::asio::ip::tcp::endpoint& endpoint,
                               std::shared_ptr<acceptor_t>& acceptor,
                               bool strict) {
    acceptor = std::make_shared<acceptor_t>(*m_IoService);
    acceptor->open(endpoint.protocol());  // throws "open: ..."
    if (endpoint.address().is_v6()) {
        // "::" means IPv6 only, so that it can sit beside "0.0.0.0" on the same port.
        acceptor->set_option(boost::asio::ip::v6_only(true));
    }
    // A restart binds its port again while connections of the last run sit in TIME_WAIT; a
    // port another socket listens on stays refused.
    acceptor->set_option(acceptor_t::reuse_address(true));
    boost::system::error_code error;
    acceptor->bind(endpoint, error);
    if (!error) {
        acceptor->listen(kListenBacklog, error);
        // With address reuse two sockets may both bind a port; the one that listens second is
        // refused here, and the port is as busy as if its bind had failed.
        if (error && error != boost::asio::error::address_in_use) {
            throw boost::system::system_error(error, "listen");
        }
    }
    if (error == boost::asio::error::address_in_use || (error && !strict)) {
        return false;
    }
    if (error) {
        // An address this host does not have, a port it may not use: no other port helps.
        throw exc::CRuntimeExc("Unable to listen on [%1]: %2.", endpoint.address().to_string(),
                               error.message());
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
        // A cancelled accept is the server stopping, which is nothing to warn about.
        if (m_Stopping || error == boost::asio::error::operation_aborted) {
            return;
        }
        IscsiLog().warn(util::str_format("Failed to accept new connection. %1", {error.message()}));
        RetryAccept(listener);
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
    const unsigned int limit = m_Settings.maxConnections;
    if (limit != 0 && m_OpenConnections.load() >= static_cast<long>(limit)) {
        // Closed before anything is started for it; the socket goes with the last reference.
        if (!m_LimitLogged) {
            IscsiLog().warn(util::str_format(
                "Connection limit [%1] reached: new connections are closed until one ends.",
                {util::str(limit)}));
            m_LimitLogged = true;
        }
        return;
    }
    m_LimitLogged = false;
    socket->OnAccepted();
    // Gathered writes carry whole answers and initiators wait for them.
    util::set_nagle_alg_safe(*socket, false);
    if (m_Settings.keepaliveIdleS != 0) {
        util::set_keepalive_safe(*socket, m_Settings.keepaliveIdleS, m_Settings.keepaliveIntervalS,
                                 m_Settings.keepaliveCount);
    }
    // The connection's loop asks the server thread to release it at once. Weak: a loop that
    // outlives the server must not keep the I/O service.
    std::weak_ptr<boost::asio::io_context> service = m_IoService;
    auto onFinished = [this, service] {
        if (auto alive = service.lock()) {
            boost::asio::post(*alive, [this] { CleanupClientThreads(); });
        }
    };
    auto connection = std::make_shared<SConnection>(*m_IoService);
    const std::shared_ptr<synch::event_loop_t>& loop = m_Loops[m_NextLoop++ % m_Loops.size()];
    const std::string remote = socket->GetRemoteEndpoint();
    const std::string local = socket->GetLocalEndpoint();
    connection->handler =
        std::make_shared<CConnection>(loop, socket->ReleaseHandle(), remote, local, m_Sessions,
                                      std::move(onFinished), m_Settings.connectionSendBytes);
    connection->handler->Start();
    connection->accepted = std::chrono::steady_clock::now();
    m_Connections.push_back(connection);
    ++m_OpenConnections;
    // The first look: at the login time limit, or sooner when pings are on.
    const unsigned int login = m_Settings.loginTimeoutMs;
    const unsigned int ping = m_Settings.pingIntervalMs;
    if (login != 0 || ping != 0) {
        const unsigned int first = login == 0 ? ping : ping == 0 ? login : std::min(login, ping);
        Watch(connection, std::chrono::milliseconds(first));
    }
}

void CIscsiServerImpl::Watch(const std::shared_ptr<SConnection>& connection,
                             std::chrono::steady_clock::duration delay) {
    connection->timer.expires_after(delay);
    connection->timer.async_wait([this, weak = std::weak_ptr<SConnection>(connection)](
                                     const boost::system::error_code& error) {
        const auto alive = weak.lock();
        if (!error && alive && !m_Stopping) {
            CheckConnection(alive);
        }
    });
}

void CIscsiServerImpl::CheckConnection(const std::shared_ptr<SConnection>& connection) {
    using std::chrono::milliseconds;
    CConnection& handler = *connection->handler;
    if (handler.IsFinished()) {
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const milliseconds interval(m_Settings.pingIntervalMs);
    if (!handler.GetParser().IsLoggedIn()) {
        const milliseconds limit(m_Settings.loginTimeoutMs);
        if (limit.count() != 0 && now - connection->accepted >= limit) {
            IscsiLog().warn(
                util::str_format("Connection [%1] has not logged in within [%2] ms: it is closed.",
                                 {handler.GetClientName(), util::str(m_Settings.loginTimeoutMs)}));
            handler.Close("The login time limit was exceeded.");
            return;
        }
        if (limit.count() != 0) {
            const auto deadline = connection->accepted + limit - now;
            Watch(connection, interval.count() != 0 ? std::min<std::chrono::steady_clock::duration>(
                                                          deadline, interval)
                                                    : deadline);
        } else if (interval.count() != 0) {
            Watch(connection, interval);
        }
        return;
    }
    if (interval.count() == 0) {
        return;
    }
    const milliseconds timeout(m_Settings.pingTimeoutMs);
    const auto last = handler.GetParser().GetLastReceived();
    if (connection->pingTag != 0) {
        if (last < connection->pingSent) {
            if (now - connection->pingSent >= timeout) {
                IscsiLog().warn(util::str_format(
                    "Connection [%1] did not answer a NOP-In within [%2] ms: it is closed.",
                    {handler.GetClientName(), util::str(m_Settings.pingTimeoutMs)}));
                handler.Close("The initiator did not answer a NOP-In.");
                return;
            }
            Watch(connection, connection->pingSent + timeout - now);
            return;
        }
        connection->pingTag = 0;  // something arrived: the initiator is there
    }
    if (now - last < interval) {
        Watch(connection, last + interval - now);
        return;
    }
    // The tag only has to differ from the reserved 0xffffffff.
    if (++m_LastPingTag == 0xffffffffu) {
        m_LastPingTag = 1;
    }
    try {
        if (handler.GetParser().Ping(m_LastPingTag)) {
            connection->pingTag = m_LastPingTag;
            connection->pingSent = now;
        }
    } catch (const std::exception&) {
        return;  // the session has failed; the connection is ending
    }
    Watch(connection, timeout);
}

void CIscsiServerImpl::CleanupClientThreads() {
    for (auto it = m_Connections.begin(); it != m_Connections.end();) {
        if ((*it)->handler->IsFinished()) {
            it = m_Connections.erase(it);
            --m_OpenConnections;
        } else {
            ++it;
        }
    }
}

}  // namespace iscsilib::target
