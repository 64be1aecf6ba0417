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

std::string EndpointText(const sockaddr_in& address) {
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &address.sin_addr, text, sizeof(text));
    return std::string(text) + ":" + std::to_string(ntohs(address.sin_port));
}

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
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, host.c_str(), &address.sin_addr) != 1) {
        throw exc::CRuntimeExc("Invalid IPv4 address [%1].", host);
    }
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        ThrowErrno("socket");
    }
    auto device = std::make_shared<socket_dev_t>(fd);
    int rc;
    do {
        rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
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
    m_Fd = socket().release();
    m_Socket.reset();
    ReadEndpoints();
}

void socket_dev_t::ReadEndpoints() {
    sockaddr_in address{};
    socklen_t length = sizeof(address);
    if (::getsockname(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        m_LocalEndpoint = EndpointText(address);
    }
    length = sizeof(address);
    if (::getpeername(m_Fd, reinterpret_cast<sockaddr*>(&address), &length) == 0 &&
        address.sin_family == AF_INET) {
        m_RemoteEndpoint = EndpointText(address);
    }
}

std::size_t socket_dev_t::read(void* buffer, std::size_t count) {
    char* out = static_cast<char*>(buffer);
    std::size_t done = 0;
    while (done < count) {
        const ssize_t n = ::recv(m_Fd, out + done, count - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n == 0) {
            throw exc::CRuntimeExc("Connection was closed by the peer.");
        } else if (errno != EINTR) {
            ThrowErrno("read");
        }
    }
    return done;
}

std::size_t socket_dev_t::write(const void* buffer, std::size_t count) {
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
    std::memcpy(local, pieces, sizeof(iovec) * static_cast<std::size_t>(count));
    iovec* next = local;
    int left = count;
    while (left > 0) {
        msghdr message{};
        message.msg_iov = next;
        message.msg_iovlen = static_cast<std::size_t>(left);
        ssize_t n = ::sendmsg(m_Fd, &message, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            ThrowErrno("write");
        }
        // Skip what was sent; a partial write resumes inside the current piece.
        while (left > 0 && static_cast<std::size_t>(n) >= next->iov_len) {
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
    const int noDelay = enabled ? 0 : 1;
    ::setsockopt(socket.GetNativeHandle(), IPPROTO_TCP, TCP_NODELAY, &noDelay, sizeof(noDelay));
}

}  // namespace iscsilib::util
