#include "ControlSocket.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace iscsihost {
namespace {

// A request or answer is one line of at most this many bytes.
constexpr std::size_t kMaxMessageBytes = 1 << 20;
// How long one side waits for the other, so that a stuck peer holds up nothing for long.
constexpr int kTimeoutMs = 60000;

std::runtime_error Failure(const std::string& path, const std::string& what) {
    return std::runtime_error("control socket " + path + ": " + what);
}

sockaddr_un AddressOf(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.empty() || path.size() >= sizeof(address.sun_path)) {
        throw Failure(path, "the path must have 1 to " +
                                std::to_string(sizeof(address.sun_path) - 1) + " bytes");
    }
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

// Waits until fd is ready for events; false when the time is up.
bool WaitFor(int fd, short events, int timeoutMs) {
    pollfd entry{fd, events, 0};
    for (;;) {
        const int ready = ::poll(&entry, 1, timeoutMs);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        return ready > 0;
    }
}

bool WriteAll(int fd, const std::string& text) {
    for (std::size_t done = 0; done < text.size();) {
        if (!WaitFor(fd, POLLOUT, kTimeoutMs)) {
            return false;
        }
        const ssize_t n = ::send(fd, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// One line, without its newline; false on a timeout, an error or a line too long.
bool ReadLine(int fd, std::string& line) {
    line.clear();
    char buffer[4096];
    for (;;) {
        if (!WaitFor(fd, POLLIN, kTimeoutMs)) {
            return false;
        }
        const ssize_t n = ::recv(fd, buffer, sizeof(buffer), 0);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return !line.empty();  // the peer ended its line with the stream
        }
        line.append(buffer, static_cast<std::size_t>(n));
        const std::size_t newline = line.find('\n');
        if (newline != std::string::npos) {
            line.resize(newline);
            return true;
        }
        if (line.size() > kMaxMessageBytes) {
            return false;
        }
    }
}

bool MayControl(uid_t uid) {
    return uid == 0 || uid == ::geteuid();
}

}  // namespace

CControlSocket::CControlSocket(const std::string& path, handler_t handler)
    : m_Path(path), m_Handler(std::move(handler)) {
    const sockaddr_un address = AddressOf(path);
    // A missing directory (/run/iscsi-target when not started by systemd) is made, owner-only.
    const std::size_t slash = path.rfind('/');
    if (slash != std::string::npos && slash != 0) {
        const std::string directory = path.substr(0, slash);
        if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
            throw Failure(path, "cannot make " + directory + ": " + std::strerror(errno));
        }
    }
    struct stat existing {};
    if (::lstat(path.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            throw Failure(path, "exists and is not a socket");
        }
        // A socket nobody answers on is left from a program that is gone.
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool answered =
            probe >= 0 &&
            ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) == 0;
        if (probe >= 0) {
            ::close(probe);
        }
        if (answered) {
            throw Failure(path, "another program serves it");
        }
        ::unlink(path.c_str());
    }
    m_Listen = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (m_Listen < 0) {
        throw Failure(path, std::strerror(errno));
    }
    // Created owner-only: the mask applies to the socket file bind makes, so there is no moment
    // at which another user could connect.
    const mode_t mask = ::umask(0177);
    const int bound =
        ::bind(m_Listen, reinterpret_cast<const sockaddr*>(&address), sizeof(address));
    const int error = errno;
    ::umask(mask);
    if (bound != 0 || ::listen(m_Listen, 16) != 0 || ::pipe2(m_Wake, O_CLOEXEC) != 0) {
        const std::string why = std::strerror(bound != 0 ? error : errno);
        ::close(m_Listen);
        if (bound == 0) {
            ::unlink(path.c_str());
        }
        throw Failure(path, why);
    }
    m_Thread = std::thread([this] {
        pthread_setname_np(pthread_self(), "control socket");
        Serve();
    });
}

CControlSocket::~CControlSocket() {
    const char stop = 1;
    (void)!::write(m_Wake[1], &stop, 1);
    m_Thread.join();
    ::close(m_Listen);
    ::close(m_Wake[0]);
    ::close(m_Wake[1]);
    ::unlink(m_Path.c_str());
}

void CControlSocket::Serve() {
    for (;;) {
        pollfd entries[2] = {{m_Listen, POLLIN, 0}, {m_Wake[0], POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return;
        }
        if (entries[1].revents != 0) {
            return;
        }
        const int connection = ::accept4(m_Listen, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection < 0) {
            continue;
        }
        Answer(connection);
        ::close(connection);
    }
}

void CControlSocket::Answer(int connection) {
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 ||
        !MayControl(peer.uid)) {
        std::fprintf(stderr,
                     "iscsi-target: warning: control socket: refused a request of user %u "
                     "(process %d): only the program's own user and root may control it.\n",
                     static_cast<unsigned>(peer.uid), static_cast<int>(peer.pid));
        WriteAll(connection,
                 nlohmann::json{{"ok", false}, {"error", "permission denied"}}.dump() + "\n");
        return;
    }
    std::string line;
    if (!ReadLine(connection, line)) {
        return;
    }
    nlohmann::json answer;
    try {
        answer = m_Handler(nlohmann::json::parse(line));
    } catch (const std::exception& e) {
        answer = {{"ok", false}, {"error", std::string("bad request: ") + e.what()}};
    }
    WriteAll(connection, answer.dump() + "\n");
}

nlohmann::json ControlRequest(const std::string& path, const nlohmann::json& request) {
    const sockaddr_un address = AddressOf(path);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        throw Failure(path, std::strerror(errno));
    }
    struct SCloser {
        int fd;
        ~SCloser() { ::close(fd); }
    } closer{fd};
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof(address)) != 0) {
        const int error = errno;
        throw Failure(path, error == EACCES ? "permission denied (only the owner may use it)"
                                            : std::strerror(error));
    }
    // Whoever answers must be the program this user runs, or root's: a socket another user
    // placed there must not see the requests (they may name files with secrets).
    ucred peer{};
    socklen_t length = sizeof(peer);
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) != 0 || !MayControl(peer.uid)) {
        throw Failure(path, "served by user " + std::to_string(peer.uid) + ", not by this user");
    }
    // A server that refuses this user answers at once and closes without reading the request,
    // so the request may fail to go out: the refusal is still there to read.
    const bool sent = WriteAll(fd, request.dump() + "\n");
    std::string line;
    if (!ReadLine(fd, line)) {
        throw Failure(path, sent ? "no answer" : "the request could not be sent");
    }
    return nlohmann::json::parse(line);
}

}  // namespace iscsihost
