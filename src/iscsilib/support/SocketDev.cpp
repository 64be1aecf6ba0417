/*
 * Runs a TCP descriptor as a blocking byte stream. The descriptor comes from Connect, from the int
 * constructor or from OnAccepted, and ReadEndpoints then records both addresses as text. Reading
 * loops until the whole count has arrived; write passes its buffer to writev, which loops until
 * everything is sent. close() only shuts the connection down and keeps the descriptor number until
 * the destructor, so a thread still inside a call cannot end up on a number reused for another
 * connection.
 */
#include "iscsilib/support/SocketDev.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include "iscsilib/support/RuntimeExc.h"

namespace iscsilib::io {
namespace {

// "address:port" for IPv4, "[address]:port" for IPv6 (RFC 3720, section 12.8); an IPv4
// peer reached through an IPv6 socket is shown in its IPv4 form.
std::string EndpointText(const sockaddr_storage& address) {
    char text[INET6_ADDRSTRLEN] = {};
    if (address.ss_family == AF_INET) {
        const auto& v4 = reinterpret_cast<const sockaddr_in&>(address);
        inet_ntop(AF_INET, &v4.sin_addr, text, sizeof(text));
        return std::string(text) + ":" + std::to_string(ntohs(v4.sin_port));
    }
    if (address.ss_family == AF_INET6) {
        const auto& v6 = reinterpret_cast<const sockaddr_in6&>(address);
        const std::string port = std::to_string(ntohs(v6.sin6_port));
        if (IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) {
            // A mapped address has the form ::ffff:a.b.c.d, so the IPv4 address is the last four
            // of the sixteen bytes, from index 12.
            inet_ntop(AF_INET, &v6.sin6_addr.s6_addr[12], text, sizeof(text));
            return std::string(text) + ":" + port;
        }
        inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof(text));
        return "[" + std::string(text) + "]:" + port;
    }
    return std::string();
}

// Call it right after the failed call: errno is read here, and another call in between could
// replace it.
[[noreturn]] void ThrowErrno(const char* what) {
    throw exc::CRuntimeExc("Socket [%1] failed: [%2].", what, std::strerror(errno));
}

}  // namespace

socket_dev_t::socket_dev_t(boost::asio::io_context& service)
    : m_Socket(std::make_unique<boost::asio::ip::tcp::socket>(service)) {}

socket_dev_t::socket_dev_t(int fd) : m_Fd(fd) {
    ReadEndpoints();
}

socket_dev_t::~socket_dev_t() {
    if (m_Fd >= 0) {
        ::close(m_Fd);
    }
}

std::shared_ptr<socket_dev_t> socket_dev_t::Connect(const std::string& host, int port) {
    sockaddr_storage address{};
    socklen_t length = 0;
    auto& v4 = reinterpret_cast<sockaddr_in&>(address);
    auto& v6 = reinterpret_cast<sockaddr_in6&>(address);
    // Only numeric addresses are parsed, no host name is looked up. The branch that matches sets
    // the family, which then selects the kind of socket.
    if (inet_pton(AF_INET, host.c_str(), &v4.sin_addr) == 1) {
        v4.sin_family = AF_INET;
        v4.sin_port = htons(static_cast<uint16_t>(port));
        length = sizeof(v4);
    } else if (inet_pton(AF_INET6, host.c_str(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(static_cast<uint16_t>(port));
        length = sizeof(v6);
    } else {
        throw exc::CRuntimeExc("Invalid IP address [%1].", host);
    }
    const int fd = ::socket(address.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    // The device owns fd from here on, so a throw below closes it. It is not connected yet, so the
    // constructor finds no remote endpoint; that is why ReadEndpoints runs again after connect.
    auto device = std::make_shared<socket_dev_t>(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), length);
    } while (rc != 0 && errno == EINTR);
    if (rc != 0) {
        ThrowErrno("connect");
    }
    device->ReadEndpoints();
    return device;
}

boost::asio::ip::tcp::socket& socket_dev_t::socket() {
    if (!m_Socket) {
        throw exc::CRuntimeExc("Socket has already been accepted.");
    }
    return *m_Socket;
}

void socket_dev_t::OnAccepted() {
    // release() hands the descriptor over without closing it. A second call throws from socket(),
    // because m_Socket is gone by then.
    m_Fd = socket().release();
    m_Socket.reset();
    ReadEndpoints();
}

void socket_dev_t::ReadEndpoints() {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_LocalEndpoint = EndpointText(address);
    }
    address = sockaddr_storage{};
    // getsockname has overwritten length with the size of the address it stored, so it is set back
    // to the full size.
    length = sizeof(address);
    if (::getpeername(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0) {
        m_RemoteEndpoint = EndpointText(address);
    }
}

std::size_t socket_dev_t::read(void* buffer, std::size_t count) {
    char* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        // One recv may return less than asked: for a count of 48, 20 bytes and then 28 take two
        // rounds. If the peer closes before the first byte the exception is marked clean; after
        // those 20 bytes it is not.
        const ssize_t n = ::recv(m_Fd, out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw exc::CEndOfStreamExc("Connection was closed by the peer.", done == 0);
        } else if (errno != EINTR) {
            ThrowErrno("read");
        }
    }
    return done;
}

std::size_t socket_dev_t::write(const void* buffer, std::size_t count) {
    // iovec has a non-const pointer because it serves both directions; sending only reads the
    // buffer.
    iovec piece{const_cast<void*>(buffer), count};
    writev(&piece, 1);
    return count;
}

void socket_dev_t::writev(const iovec* pieces, int count) {
    iovec local[16];
    if (count > 16) {
        io_dev_t::writev(pieces, count);
        return;
    }
    // The loop below moves the pieces forward as they are sent, so it works on a copy and leaves
    // the caller's const array alone. Longer lists than the local array holds went to the base
    // class above.
    std::memcpy(local, pieces, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* next = local;
    int left = count;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(left);
        // Without MSG_NOSIGNAL, sending on a connection that the peer has closed would raise
        // SIGPIPE, which ends the process by default; with it the call fails and ThrowErrno
        // reports it.
        ssize_t n = ::sendmsg(m_Fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("write");
        }
        // Skip what was sent; a partial write resumes inside the current piece.
        while (left > 0 && static_cast<std::size_t>(n) >= next->iov_len) {
            // With pieces of 48 and 100 bytes and 60 sent, the first is dropped, n becomes 12, and
            // the second goes on at its byte 12 with 88 left.
            n -= static_cast<ssize_t>(next->iov_len);
            ++next;
            --left;
        }
        if (left > 0) {
            next->iov_base = static_cast<char*>(next->iov_base) + n;
            next->iov_len -= static_cast<std::size_t>(n);
        }
    }
}

void socket_dev_t::close() {
    if (m_Fd >= 0) {
        ::shutdown(m_Fd, SHUT_RDWR);
    }
}

}  // namespace iscsilib::io

namespace iscsilib::util {

void set_nagle_alg_safe(io::socket_dev_t& socket, bool enabled) noexcept {
    // TCP_NODELAY turns the algorithm off, so the value is the inverse of the argument.
    const int noDelay = enabled ? 0 : 1;
    ::setsockopt(socket.GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
}

void set_keepalive_safe(io::socket_dev_t& socket,
                        unsigned int idleS,
                        unsigned int intervalS,
                        unsigned int count) noexcept {
    // With idle 60, interval 10 and count 5, a silent peer is given up after about 60 + 5 * 10 =
    // 110 seconds.
    const int fd = socket.GetNativeHandle();
    const int on = 1;
    const int idle = static_cast<int>(idleS);
    const int interval = static_cast<int>(intervalS);
    const int probes = static_cast<int>(count);
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof(on));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof(idle));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof(interval));
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof(probes));
}

}  // namespace iscsilib::util
