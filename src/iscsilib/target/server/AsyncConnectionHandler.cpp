/*
 * Runs one connection's send and receive loops on two threads that share a parser, a device and a
 * small counter block. The constructor counts the connection as open, starts the sender and then
 * the receiver, and settles the count itself when a start fails. Each thread procedure reports its
 * end through a scope guard. The destructor closes the device, waits, and detaches whatever is
 * still running.
 */
#include "iscsilib/target/server/AsyncConnectionHandler.h"

#include "iscsilib/support/IoDevCloser.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

void CAsyncConnectionHandler::SRunning::ThreadEnded() {
    // The atomic decrement returns the new value, so of the two calls just the one that takes it
    // from 1 to 0 lowers the connection count.
    if (--threads == 0 && openConnections) {
        --*openConnections;
    }
}

CAsyncConnectionHandler::CAsyncConnectionHandler(std::shared_ptr<io::io_dev_t> device,
                                                 const std::string& clientName,
                                                 std::shared_ptr<CSessionsContainer> sessions,
                                                 std::shared_ptr<std::atomic<long>> openConnections,
                                                 long stopTimeoutMs,
                                                 const SConnectionEndpoints& endpoints)
    : m_Device(std::move(device)),
      m_Parser(std::make_shared<CCommandsParser>(std::move(sessions), endpoints)),
      m_StopTimeoutMs(stopTimeoutMs) {
    auto running = std::make_shared<SRunning>();
    running->openConnections = std::move(openConnections);
    if (running->openConnections) {
        // Counted before either thread exists; a thread that ended at once could otherwise lower
        // the count before it was raised.
        ++*running->openConnections;
    }
    // The procedures capture their own references: see the class comment.
    auto parser = m_Parser;
    auto dev = m_Device;
    try {
        m_SenderThread = std::make_shared<synch::thread_t>(
            [parser, dev, running] { SenderProc(parser, dev, running); },
            util::str_format("ISCSI client (%1) sender thread", {clientName}));
    } catch (...) {
        // Neither thread will run, so both ends are reported here: 2 to 1 to 0, which takes back
        // the increment above.
        running->ThreadEnded();
        running->ThreadEnded();
        throw;
    }
    try {
        m_ReceiverThread = std::make_shared<synch::thread_t>(
            [parser, dev, running] { ReceiverProc(parser, dev, running); },
            util::str_format("ISCSI client (%1) receiver thread", {clientName}));
    } catch (const std::exception& e) {
        // Stands in for the receiver alone; the running sender reports its own end through its
        // guard.
        running->ThreadEnded();
        // Ends the sending thread before the members are released.
        m_Parser->GetFailurePort()->OnFailed("Failed to start the receiver thread.", e);
        throw;
    }
}

CAsyncConnectionHandler::~CAsyncConnectionHandler() {
    try {
        // Closing comes before the waits, since a loop blocked on the device has to fail before
        // its thread can end. If the first wait throws, the second is skipped and the loop below
        // still handles both threads.
        io::io_dev_closer_t closer(m_Device);
        closer.Close();
        m_SenderThread->WaitForFinishExc(m_StopTimeoutMs);
        m_ReceiverThread->WaitForFinishExc(m_StopTimeoutMs);
    } catch (const std::exception& e) {
        IscsiLog().err("Failed to stop async connection handler.", e);
    }
    // A thread that is still running keeps the parser and the device alive through its own
    // references; let it end on its own instead of joining it here.
    for (auto* thread : {&m_ReceiverThread, &m_SenderThread}) {
        if (*thread && (*thread)->IsActive()) {
            (*thread)->Detach();
        }
        thread->reset();
    }
    m_Parser.reset();
    m_Device.reset();
}

bool CAsyncConnectionHandler::IsFinished() const {
    return (!m_SenderThread || !m_SenderThread->IsActive()) &&
           (!m_ReceiverThread || !m_ReceiverThread->IsActive());
}

void CAsyncConnectionHandler::SenderProc(const std::shared_ptr<CCommandsParser>& parser,
                                         const std::shared_ptr<io::io_dev_t>& device,
                                         const std::shared_ptr<SRunning>& running) {
    // Declared outside the try block, so the end is reported after a failure has been logged.
    SThreadEnd end{running};
    try {
        parser->SendLoop(device);
    } catch (const std::exception& e) {
        IscsiLog().err("iSCSI sender has failed.", e);
    }
}

void CAsyncConnectionHandler::ReceiverProc(const std::shared_ptr<CCommandsParser>& parser,
                                           const std::shared_ptr<io::io_dev_t>& device,
                                           const std::shared_ptr<SRunning>& running) {
    SThreadEnd end{running};
    try {
        // Declared to return only by exception, so an ordinary disconnect also reaches the handler
        // below and is logged as an error.
        parser->ReceiveLoop(device);
    } catch (const std::exception& e) {
        IscsiLog().err("iSCSI receiver has failed.", e);
    }
}

}  // namespace iscsilib::target
