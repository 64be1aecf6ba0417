// CMetricsServer: serves the Prometheus text exposition format over HTTP (GET /metrics) on one
// address and port, with Boost.Beast, on one named thread of its own. Each request is answered
// with what the body function returns then; a client gets 10 s to send its request. Other
// paths are answered 404, other methods 405.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace iscsihost {

class CMetricsServer {
public:
    // Binds address:port and starts serving; raises std::runtime_error naming them.
    CMetricsServer(const std::string& address, int port, std::function<std::string()> body);
    ~CMetricsServer();
    CMetricsServer(const CMetricsServer&) = delete;
    CMetricsServer& operator=(const CMetricsServer&) = delete;

    int GetPort() const { return m_Port; }

private:
    struct SImpl;
    std::unique_ptr<SImpl> m_Impl;
    int m_Port = 0;
    std::thread m_Thread;
};

}  // namespace iscsihost
