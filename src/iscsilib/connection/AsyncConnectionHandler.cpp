#include "iscsilib/connection/AsyncConnectionHandler.h"

#include "iscsilib/LoginExc.h"
#include "iscsilib/support/IoDevCloser.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {
namespace {

// One line per connection: the initiator closing it between two PDUs (after a Logout or not)
// is its normal end; anything else is the failure that ended it.
void LogConnectionEnd(const CCommandsParser& parser) {
    const std::string who = "Connection from " + parser.Describe();
    const std::shared_ptr<const exc::exc_base_t> failure = parser.GetFailurePort()->GetFailure();
    const auto* end = dynamic_cast<const exc::CEndOfStreamExc*>(failure.get());
    const auto* login = dynamic_cast<const CLoginExc*>(failure.get());
    if (!failure) {
        IscsiLog().info(who + " ended.");
    } else if (end != nullptr && end->Clean()) {
        IscsiLog().info(who + " closed by the initiator.");
    } else if (!failure->GetTrace().empty() &&
               failure->GetTrace().front() == "Connection closed.") {
        // Closed on purpose by the server: a reinstatement, the host closing the session or
        // unregistering its target.
        IscsiLog().info(who + " closed: " + failure->what());
    } else if (login != nullptr && (login->GetStatus() == CLoginExc::AuthenticationFailure ||
                                    login->GetStatus() == CLoginExc::OutOfResources)) {
        // Failed and throttled CHAP logins are logged by the throttle, once per burst with a
        // count: a guesser must not be able to fill the log.
        IscsiLog().tr(who + " failed: " + exc::DescribeExc(*failure));
    } else if (login != nullptr) {
        // The refusal was logged with its reason when it was answered.
        IscsiLog().info(who + " closed: its login was refused (" + login->what() + ").");
    } else {
        IscsiLog().err(who + " failed.", *failure);
    }
}

}  // namespace

void CAsyncConnectionHandler::SRunning::ThreadEnded() {
    if (--threads != 0) {
        return;
    }
    if (logEnd) {
        LogConnectionEnd(*parser);
    }
    parser->ReleaseSession();
    finished = true;
    if (onFinished) {
        onFinished();
    }
}

CAsyncConnectionHandler::CAsyncConnectionHandler(std::shared_ptr<io::io_dev_t> device,
                                                 const std::string& clientName,
                                                 const std::string& localAddress,
                                                 std::shared_ptr<CSessionsContainer> sessions,
                                                 std::function<void()> onFinished,
                                                 long stopTimeoutMs)
    : m_ClientName(clientName),
      m_Device(std::move(device)),
      m_Parser(std::make_shared<CCommandsParser>(std::move(sessions), localAddress, clientName)),
      m_Running(std::make_shared<SRunning>()),
      m_StopTimeoutMs(stopTimeoutMs) {
    auto running = m_Running;
    running->onFinished = std::move(onFinished);
    running->parser = m_Parser;
    // The procedures capture their own references: see the class comment.
    auto parser = m_Parser;
    auto dev = m_Device;
    m_SenderThread = std::make_shared<synch::thread_t>(
        [parser, dev, running] { SenderProc(parser, dev, running); },
        util::str_format("ISCSI client (%1) sender thread", {clientName}));
    try {
        m_ReceiverThread = std::make_shared<synch::thread_t>(
            [parser, dev, running] { ReceiverProc(parser, dev, running); },
            util::str_format("ISCSI client (%1) receiver thread", {clientName}));
    } catch (const std::exception& e) {
        // The caller never sees this handler: the sending thread ends without a report, and
        // is waited for here, before the members are released.
        running->onFinished = nullptr;
        running->logEnd = false;  // the caller reports the failure
        running->ThreadEnded();
        m_Parser->GetFailurePort()->OnFailed("Failed to start the receiver thread.", e);
        try {
            m_SenderThread->WaitForFinishExc(m_StopTimeoutMs);
        } catch (const std::exception&) {
            m_SenderThread->Detach();  // it keeps its own references
        }
        throw;
    }
}

CAsyncConnectionHandler::~CAsyncConnectionHandler() {
    try {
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

void CAsyncConnectionHandler::Close(const std::string& reason) {
    m_Parser->GetFailurePort()->OnFailed("Connection closed.", exc::CRuntimeExc(reason));
}

bool CAsyncConnectionHandler::IsFinished() const {
    return m_Running->finished.load();
}

void CAsyncConnectionHandler::SenderProc(const std::shared_ptr<CCommandsParser>& parser,
                                         const std::shared_ptr<io::io_dev_t>& device,
                                         const std::shared_ptr<SRunning>& running) {
    SThreadEnd end{running};
    try {
        parser->SendLoop(device);
    } catch (const std::exception&) {
        // Recorded on the connection's failure port, and logged once the connection ends.
    }
}

void CAsyncConnectionHandler::ReceiverProc(const std::shared_ptr<CCommandsParser>& parser,
                                           const std::shared_ptr<io::io_dev_t>& device,
                                           const std::shared_ptr<SRunning>& running) {
    SThreadEnd end{running};
    try {
        parser->ReceiveLoop(device);
    } catch (const std::exception&) {
        // Recorded on the connection's failure port, and logged once the connection ends.
    }
}

}  // namespace iscsilib::target
