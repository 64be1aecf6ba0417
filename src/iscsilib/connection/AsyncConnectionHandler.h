// CAsyncConnectionHandler: one accepted TCP connection, served by a receiving and a sending
// thread over the connection's CCommandsParser. The server thread creates it and destroys it
// once IsFinished() (its threads report their end through a callback, so that the server can
// release the connection at once); the destructor closes the socket and waits for both threads.
// The last of the two threads lets the connection's session go before it reports the end, so
// that a session's end (its thread, its running commands) never holds up the server thread.
// Each thread holds its own references to the parser and the device, so a thread that outlives
// the destructor's bounded wait never uses released objects.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "iscsilib/connection/CommandsParser.h"
#include "iscsilib/support/IoDev.h"
#include "iscsilib/support/Thread.h"

namespace iscsilib::target {

class CSessionsContainer;

class CAsyncConnectionHandler {
public:
    static constexpr long kStopTimeoutMs = 60000;

    // Starts the sending thread, then the receiving thread; raises what starting them raised
    // (the socket is then left to the caller). clientName is the peer's endpoint, which names
    // the threads and which access lists check; localAddress is the connection's own
    // endpoint, which SendTargets reports. onFinished, when given, is called once, by the last of
    // the two threads as it ends.
    CAsyncConnectionHandler(std::shared_ptr<io::io_dev_t> device,
                            const std::string& clientName,
                            const std::string& localAddress,
                            std::shared_ptr<CSessionsContainer> sessions,
                            std::function<void()> onFinished = nullptr,
                            long stopTimeoutMs = kStopTimeoutMs);
    // Closes the device and waits up to the stop time-out for each thread; never throws.
    ~CAsyncConnectionHandler();
    CAsyncConnectionHandler(const CAsyncConnectionHandler&) = delete;
    CAsyncConnectionHandler& operator=(const CAsyncConnectionHandler&) = delete;

    // True once both threads have ended (or, for the one that failed to start, never ran) and
    // the connection has let its session go.
    bool IsFinished() const;

    // For the server's limits, from its thread.
    const CCommandsParser& GetParser() const { return *m_Parser; }
    CCommandsParser& GetParser() { return *m_Parser; }
    const std::string& GetClientName() const { return m_ClientName; }
    // Ends the connection: both threads wake and end, the socket closes.
    void Close(const std::string& reason);

private:
    // Shared by the two threads: the last one to end logs how the connection ended (once,
    // from the first failure recorded on its port), lets the session go and reports the
    // connection as finished.
    struct SRunning {
        std::atomic<int> threads{2};
        std::atomic<bool> finished{false};
        std::shared_ptr<CCommandsParser> parser;
        bool logEnd = true;  // false: nothing to log
        std::function<void()> onFinished;
        void ThreadEnded();
    };
    struct SThreadEnd {
        std::shared_ptr<SRunning> running;
        ~SThreadEnd() { running->ThreadEnded(); }
    };

    static void SenderProc(const std::shared_ptr<CCommandsParser>& parser,
                           const std::shared_ptr<io::io_dev_t>& device,
                           const std::shared_ptr<SRunning>& running);
    static void ReceiverProc(const std::shared_ptr<CCommandsParser>& parser,
                             const std::shared_ptr<io::io_dev_t>& device,
                             const std::shared_ptr<SRunning>& running);

    const std::string m_ClientName;
    std::shared_ptr<io::io_dev_t> m_Device;
    std::shared_ptr<CCommandsParser> m_Parser;
    std::shared_ptr<synch::thread_t> m_SenderThread;
    std::shared_ptr<synch::thread_t> m_ReceiverThread;
    std::shared_ptr<SRunning> m_Running;
    const long m_StopTimeoutMs;
};

}  // namespace iscsilib::target
