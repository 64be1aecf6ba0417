// Ports of the server tests. A server a test starts listens on a port the system picks (port 0,
// from the ephemeral range), so that tests running side by side never meet on a port, nor meet
// the end-to-end scripts, which search 3000-3259. The tests of the port search itself use fixed
// ports from 2950 to 2999, which nothing else searches, each test its own; a test that needs its
// port for the whole run (a restart, the well-known port) also holds a ctest resource lock. A
// fixed port that is taken fails the test: a skip would hide that it never ran.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

#include "iscsilib/ServerSettings.h"

namespace iscsilib::fakes {

// The settings given, listening on one address on a port the system picks.
inline target::SServerSettings AnyPort(target::SServerSettings settings = {},
                                       const std::string& address = "127.0.0.1") {
    settings.listen = {{address, 0, 0}};
    return settings;
}

// Holds a port busy as another program's server would: bound and listening. Its address may be
// reused, as the server's is, so that connections of an earlier run still in TIME_WAIT on the
// port do not count as a program holding it.
class CPortBlocker {
public:
    explicit CPortBlocker(int port) : m_Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        const int one = 1;
        ::setsockopt(m_Fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(static_cast<uint16_t>(port));
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        m_Bound = ::bind(m_Fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
                  ::listen(m_Fd, 1) == 0;
    }
    ~CPortBlocker() { ::close(m_Fd); }
    CPortBlocker(const CPortBlocker&) = delete;
    CPortBlocker& operator=(const CPortBlocker&) = delete;
    bool Bound() const { return m_Bound; }

private:
    int m_Fd;
    bool m_Bound = false;
};

inline bool PortIsFree(int port) {
    return CPortBlocker(port).Bound();
}

// Success when a server could listen on every port; otherwise names the first taken one, for
// ASSERT_TRUE.
inline ::testing::AssertionResult PortsAreFree(std::initializer_list<int> ports) {
    for (const int port : ports) {
        if (!PortIsFree(port)) {
            return ::testing::AssertionFailure()
                   << "port " << port << " is taken by another program; this test needs it";
        }
    }
    return ::testing::AssertionSuccess();
}

}  // namespace iscsilib::fakes
