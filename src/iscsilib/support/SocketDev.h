// io::socket_dev_t: a connected TCP socket as a blocking byte-stream device. The server accepts
// into socket() on its io_context; OnAccepted() then takes the descriptor out of Asio, so the
// device no longer depends on the io_context and can be read, written and closed from the
// connection's own threads.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "iscsilib/support/IoDev.h"

namespace iscsilib::io {

class socket_dev_t : public io_dev_t {
public:
    // A device whose socket is to be accepted into.
    explicit socket_dev_t(boost::asio::io_context& service);
    // A device over a connected descriptor, which it then owns.
    explicit socket_dev_t(int fd);
    ~socket_dev_t() override;
    socket_dev_t(const socket_dev_t&) = delete;
    socket_dev_t& operator=(const socket_dev_t&) = delete;

    // Connects to host:port (an IPv4 or IPv6 address in text, without brackets) and returns the
    // device; throws on failure.
    static std::shared_ptr<socket_dev_t> Connect(const std::string& host, int port);

    // The Asio socket to accept into; valid until OnAccepted().
    boost::asio::ip::tcp::socket& socket();
    // Takes over the accepted descriptor and records the endpoints.
    void OnAccepted();

    // "address:port" of either end ("[address]:port" for IPv6); empty before the socket is
    // connected.
    const std::string& GetLocalEndpoint() const { return m_LocalEndpoint; }
    const std::string& GetRemoteEndpoint() const { return m_RemoteEndpoint; }
    int GetNativeHandle() const { return m_Fd; }
    // Gives up the descriptor (after OnAccepted), for a connection served on an event loop;
    // the device is closed from then on.
    int ReleaseHandle() {
        const int fd = m_Fd;
        m_Fd = -1;
        return fd;
    }

    std::size_t read(void* buffer, std::size_t count) override;
    std::size_t write(const void* buffer, std::size_t count) override;
    void writev(const iovec* pieces, int count) override;
    // Shuts both directions down: blocked and later reads and writes fail at once. The
    // descriptor itself is released by the destructor.
    void close() override;

private:
    void ReadEndpoints();

    std::unique_ptr<boost::asio::ip::tcp::socket> m_Socket;  // until OnAccepted()
    int m_Fd = -1;
    std::string m_LocalEndpoint;
    std::string m_RemoteEndpoint;
};

}  // namespace iscsilib::io

namespace iscsilib::util {

// Switches Nagle's algorithm on or off; never throws.
void set_nagle_alg_safe(io::socket_dev_t& socket, bool enabled) noexcept;
// Switches TCP keepalive on: the first probe after idleS seconds without traffic, then one
// every intervalS, and the connection fails after count unanswered probes. Never throws.
void set_keepalive_safe(io::socket_dev_t& socket,
                        unsigned int idleS,
                        unsigned int intervalS,
                        unsigned int count) noexcept;

}  // namespace iscsilib::util
