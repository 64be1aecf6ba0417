// CControlSocket: the host program's control socket, a Unix domain stream socket that only its
// owner may use: created with mode 0600, and every connection's peer credentials checked (the
// program's own user or root). One request per connection: a line of JSON in, a line of JSON
// out. Served by one named thread of its own; requests are answered one at a time.
// ControlRequest is the client side, used by "iscsi-target ctl".
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace iscsihost {

class CControlSocket {
public:
    using handler_t = std::function<nlohmann::json(const nlohmann::json& request)>;

    // Binds path (a stale socket left by a program that is gone is replaced; one that answers
    // is not) and starts serving. Raises std::runtime_error naming the path.
    CControlSocket(const std::string& path, handler_t handler);
    // Stops the thread and removes the socket.
    ~CControlSocket();
    CControlSocket(const CControlSocket&) = delete;
    CControlSocket& operator=(const CControlSocket&) = delete;

private:
    void Serve();
    void Answer(int connection);

    const std::string m_Path;
    const handler_t m_Handler;
    int m_Listen = -1;
    int m_Wake[2] = {-1, -1};  // written once to stop the thread
    std::thread m_Thread;
};

// Sends one request to the socket at path and returns the answer; checks that the program
// answering runs as this user or as root. Raises std::runtime_error with the reason.
nlohmann::json ControlRequest(const std::string& path, const nlohmann::json& request);

}  // namespace iscsihost
