/*
 * Answers HTTP requests for metrics text, one request per connection. The constructor binds and
 * listens on the caller's thread, so a bad address or a busy port is raised there. It then starts
 * the thread that runs the io_context. SImpl::Accept hands each new socket to a CExchange, which
 * reads, answers and shuts down. All handlers and the body function run on that one thread, so
 * they need no locks among themselves, but a slow body delays every client.
 */
#include "MetricsServer.h"

#include <chrono>
#include <pthread.h>
#include <stdexcept>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace iscsihost {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRequestTimeout = std::chrono::seconds(10);

// One client: its request read, answered, the connection closed.
class CExchange : public std::enable_shared_from_this<CExchange> {
public:
    // Keeps a reference to body, not a copy: SImpl's function must outlive every handler that can
    // still run.
    CExchange(tcp::socket socket, const std::function<std::string()>& body)
        : m_Stream(std::move(socket)), m_Body(body) {}

    // The object must already be owned by a shared_ptr. The handlers' copies of it are what keep
    // the exchange alive; when a read fails or times out, the last one goes and the socket closes
    // unanswered.
    void Start() {
        m_Stream.expires_after(kRequestTimeout);
        http::async_read(m_Stream, m_Buffer, m_Request,
                         [self = shared_from_this()](beast::error_code error, std::size_t) {
                             if (!error) {
                                 self->Respond();
                             }
                         });
    }

private:
    void Respond() {
        // Set before keep_alive, whose header depends on the HTTP version.
        m_Response.version(m_Request.version());
        m_Response.keep_alive(false);
        m_Response.set(http::field::server, "iscsi-target");
        const std::string target(m_Request.target());
        if (m_Request.method() != http::verb::get && m_Request.method() != http::verb::head) {
            m_Response.result(http::status::method_not_allowed);
            m_Response.set(http::field::allow, "GET, HEAD");
            m_Response.body() = "Only GET and HEAD.\n";
        } else if (target != "/metrics" && target.rfind("/metrics?", 0) != 0) {
            m_Response.result(http::status::not_found);
            m_Response.body() = "The metrics are at /metrics.\n";
        } else {
            m_Response.result(http::status::ok);
            m_Response.set(http::field::content_type, "text/plain; version=0.0.4; charset=utf-8");
            // An exception leaving a handler would pass through run() and end the process.
            try {
                m_Response.body() = m_Body();
            } catch (const std::exception& e) {
                m_Response.result(http::status::internal_server_error);
                m_Response.body() = std::string(e.what()) + "\n";
            }
        }
        // Also replaces the metrics content type when the body function threw.
        if (m_Response.result() != http::status::ok) {
            m_Response.set(http::field::content_type, "text/plain; charset=utf-8");
        }
        m_Response.prepare_payload();
        // Cleared only after prepare_payload, so HEAD reports the length GET would have: 29 for
        // the 404 text, with no body sent.
        if (m_Request.method() == http::verb::head) {
            m_Response.body().clear();
        }
        // Gives the write its own 10 s instead of what the read left.
        m_Stream.expires_after(kRequestTimeout);
        http::async_write(m_Stream, m_Response,
                          [self = shared_from_this()](beast::error_code, std::size_t) {
                              beast::error_code ignored;
                              self->m_Stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
                          });
    }

    beast::tcp_stream m_Stream;
    beast::flat_buffer m_Buffer;
    http::request<http::string_body> m_Request;
    http::response<http::string_body> m_Response;
    const std::function<std::string()>& m_Body;
};

}  // namespace

struct CMetricsServer::SImpl {
    // Declared first, so it is destroyed after the acceptor that uses it.
    asio::io_context service;
    tcp::acceptor acceptor{service};
    std::function<std::string()> body;

    void Accept() {
        acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
            if (error == asio::error::operation_aborted) {
                return;  // stopping
            }
            if (!error) {
                std::make_shared<CExchange>(std::move(socket), body)->Start();
            }
            Accept();
        });
    }
};

CMetricsServer::CMetricsServer(const std::string& address,
                               int port,
                               std::function<std::string()> body)
    : m_Impl(std::make_unique<SImpl>()) {
    m_Impl->body = std::move(body);
    try {
        const tcp::endpoint endpoint(asio::ip::make_address(address),
                                     static_cast<unsigned short>(port));
        m_Impl->acceptor.open(endpoint.protocol());
        m_Impl->acceptor.set_option(tcp::acceptor::reuse_address(true));
        m_Impl->acceptor.bind(endpoint);
        m_Impl->acceptor.listen();
        // Port 0 lets the system choose; this reads back the real one.
        m_Port = m_Impl->acceptor.local_endpoint().port();
    } catch (const std::exception& e) {
        throw std::runtime_error("metrics on " + address + " port " + std::to_string(port) + ": " +
                                 e.what());
    }
    // Must come before run(), which returns at once when no work is pending.
    m_Impl->Accept();
    m_Thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "metrics");
        m_Impl->service.run();
    });
}

CMetricsServer::~CMetricsServer() {
    // Posted because the acceptor may be in use on the metrics thread. stop() drops unfinished
    // exchanges, and the join waits for a running handler before m_Impl goes.
    asio::post(m_Impl->service, [this] {
        beast::error_code ignored;
        m_Impl->acceptor.close(ignored);
        m_Impl->service.stop();
    });
    m_Thread.join();
}

}  // namespace iscsihost
