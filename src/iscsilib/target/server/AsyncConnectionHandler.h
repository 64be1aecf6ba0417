// CAsyncConnectionHandler: one accepted TCP connection, served by a receiving and a sending
// thread over the connection's CCommandsParser. The server thread creates it, polls
// IsFinished() and destroys it; the destructor closes the socket and waits for both threads.
// Each thread holds its own references to the parser and the device, so a thread that outlives
// the destructor's bounded wait never uses released objects.
#pragma once

#include <atomic>
#include <memory>
#include <string>

#include "iscsilib/support/IoDev.h"
#include "iscsilib/support/Thread.h"
#include "iscsilib/target/server/CommandsParser.h"

namespace iscsilib::target {

class CSessionsContainer;

class CAsyncConnectionHandler {
public:
    static constexpr long kStopTimeoutMs = 60000;

    // Starts the sending thread, then the receiving thread. openConnections, when given, is
    // incremented now and decremented once both threads have ended. endpoints: the socket's
    // two ends, for the login.
    CAsyncConnectionHandler(std::shared_ptr<io::io_dev_t> device,
                            const std::string& clientName,
                            std::shared_ptr<CSessionsContainer> sessions,
                            std::shared_ptr<std::atomic<long>> openConnections = nullptr,
                            long stopTimeoutMs = kStopTimeoutMs,
                            const SConnectionEndpoints& endpoints = {});
    // Closes the device and waits up to the stop time-out for each thread; never throws.
    ~CAsyncConnectionHandler();
    CAsyncConnectionHandler(const CAsyncConnectionHandler&) = delete;
    CAsyncConnectionHandler& operator=(const CAsyncConnectionHandler&) = delete;

    // True when neither thread is active.
    bool IsFinished() const;

private:
    // Shared by the two threads: the last one to end counts the connection as closed.
    struct SRunning {
        std::atomic<int> threads{2};
        std::shared_ptr<std::atomic<long>> openConnections;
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

    std::shared_ptr<io::io_dev_t> m_Device;
    std::shared_ptr<CCommandsParser> m_Parser;
    std::shared_ptr<synch::thread_t> m_SenderThread;
    std::shared_ptr<synch::thread_t> m_ReceiverThread;
    const long m_StopTimeoutMs;
};

}  // namespace iscsilib::target
