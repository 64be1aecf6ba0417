// CCommandsParser: the per-connection state of the target engine and the two loops of one
// connection. The receive loop (receiving thread) reads PDUs, hands Data-Out straight to its
// waiting write, turns every other PDU into a command and pushes it into the connection's
// session; the send loop (sending thread) writes what the response queue hands out. Failures
// of either loop are recorded on the connection's failure port, which ends the other loop.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/ICommand.h"
#include "iscsilib/connection/PhaseHolder.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::target {

class CSessionsContainer;
class CSession;
struct SConnectionLogin;
class CResponseQueue;
class CScsiDataChannel;

class CCommandsParser {
public:
    // localAddress: the connection's own endpoint, which SendTargets reports; peerAddress: the
    // initiator's, which access lists check.
    explicit CCommandsParser(std::shared_ptr<CSessionsContainer> sessions,
                             const std::string& localAddress = std::string(),
                             const std::string& peerAddress = std::string());
    ~CCommandsParser();
    CCommandsParser(const CCommandsParser&) = delete;
    CCommandsParser& operator=(const CCommandsParser&) = delete;

    // Receiving thread. Returns only by exception (end of stream, closed device, a PDU that
    // ends the connection, a session refusing a command). A PDU whose data segment is longer
    // than the target's MaxRecvDataSegmentLength (8192 until the login completes) ends the
    // connection before its data is read. A Login Request refused before the connection has a
    // session (an unknown TSIH) is answered with a Login Response of its status first; so is
    // any other PDU while the connection logs in (status 0x020B), which nothing but Login
    // Requests may reach the session then. A Login Request with a CHAP response waits first
    // as long as the server's throttle on failed CHAP logins asks for its address.
    void ReceiveLoop(std::shared_ptr<io::io_dev_t> device);
    // Sending thread. Ends normally at the response queue's stop marker; the device is closed
    // whenever the loop ends.
    void SendLoop(std::shared_ptr<io::io_dev_t> device);

    // SCSI Command and Data-Out PDUs; true when the PDU was taken.
    bool TryHandleScsiPdu(std::shared_ptr<pdu::CGenericPdu> pdu);
    // The command of any other PDU; binds the connection to its session at the first Login.
    std::shared_ptr<ICommand> CreateIscsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu);

    const std::shared_ptr<synch::completion_port_t>& GetFailurePort() const { return m_Port; }

    // "[PEER]" and, once the login named them, the initiator, the target and the session, for
    // the connection's log lines. Called once the receiving thread has ended.
    std::string Describe() const;

    // For the server's watch over the connection, from any thread.
    // True once the connection has left the login phase (full feature or later).
    bool IsLoggedIn() const;
    // When the last PDU arrived (the construction, before the first).
    std::chrono::steady_clock::time_point GetLastReceived() const;
    // Queues a NOP-In ping with the tag into the session; false when the connection has not
    // logged in (or its session has been let go). Raises the session's failure. Holds no
    // reference to the session of its own, so that a session never ends on the caller's thread.
    bool Ping(unsigned int targetTransferTag);
    // Lets the connection's session go; called by the connection's last thread as it ends, after
    // Describe. The last connection to let a session go runs its end, which waits for the
    // session's thread and its running commands, on its own thread.
    void ReleaseSession();

private:
    // Finds or creates the connection's session for its first Login Request; a refusal is
    // answered with a Login Response before it is raised.
    void BindToSession(const pdu::CLoginRequestData& request);
    // Answers the request with a Login Response of the status, then raises: the connection ends.
    [[noreturn]] void Refuse(const std::shared_ptr<pdu::CGenericPdu>& pdu,
                             CLoginExc::EStatus status,
                             const std::string& why);
    // The wait the throttle asks for before a CHAP response is checked.
    void ThrottleChapResponse(const pdu::CLoginRequestData& request);
    // A NOP-Out that asks for no answer.
    bool IsUnansweredNop(const pdu::CGenericPdu& pdu) const;
    // The connection's session; a connection that has not sent its Login Request yet has
    // none, and whatever it sends first ends it.
    const std::shared_ptr<CSession>& RequireSession(const pdu::CGenericPdu& pdu) const;

    // Released in reverse order by the destructor.
    std::shared_ptr<CSessionsContainer> m_Sessions;
    const std::string m_LocalAddress;
    const std::string m_PeerAddress;
    std::shared_ptr<synch::completion_port_t> m_Port;
    std::shared_ptr<CResponseQueue> m_ResponseQueue;
    std::shared_ptr<CScsiDataChannel> m_DataChannel;
    // Set once, at the first Login, by the receiving thread, which reads it without the lock;
    // other threads read it under m_SessionMutex. Released by ReleaseSession.
    std::shared_ptr<CSession> m_Session;
    mutable boost::mutex m_SessionMutex;
    // What the first Login Request said, for the login's completion; receiving thread only.
    std::shared_ptr<SConnectionLogin> m_Login;
    std::shared_ptr<CPhaseHolder> m_PhaseHolder;
    std::atomic<std::chrono::steady_clock::rep> m_LastReceived;
};

}  // namespace iscsilib::target
