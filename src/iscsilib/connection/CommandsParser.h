// CCommandsParser: the per-connection state of the target engine and its opcode dispatch. The
// connection's loop hands it each PDU as it is complete: Data-Out goes straight to its waiting
// write (BeginDataOut says where its data goes), every other PDU becomes a command pushed into
// the connection's session. Failures are recorded on the connection's failure port, which
// ends the connection.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include <boost/thread/mutex.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/auth/LoginThrottle.h"
#include "iscsilib/connection/ICommand.h"
#include "iscsilib/connection/IConnectionSessions.h"
#include "iscsilib/connection/PhaseHolder.h"
#include "iscsilib/connection/ScsiDataChannel.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/EventLoop.h"
#include "iscsilib/support/FailurePort.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::target {

class CCommandsParser {
public:
    // localAddress: the connection's own endpoint, which SendTargets reports; peerAddress: the
    // initiator's, which access lists check.
    // loop: the connection's, where SCSI commands deliver their results and the session runs
    // what other threads ask of it; none in tests that drive the parser alone.
    explicit CCommandsParser(std::shared_ptr<IConnectionSessions> sessions,
                             const std::string& localAddress = std::string(),
                             const std::string& peerAddress = std::string(),
                             std::shared_ptr<synch::event_loop_t> loop = nullptr);
    ~CCommandsParser();
    CCommandsParser(const CCommandsParser&) = delete;
    CCommandsParser& operator=(const CCommandsParser&) = delete;

    // The longest data segment a PDU may announce now: the target's MaxRecvDataSegmentLength,
    // or RFC 3720's 8192 until the login completes (section 12.12). A longer one ends the
    // connection before its data is read.
    std::size_t GetMaxDataSegmentLength() const;
    // Connection's loop: one whole PDU other than a Data-Out. Raises what ends the connection
    // (a PDU before the first Login, a session refusing a command). A Login Request refused
    // before the connection has a session (an unknown TSIH) is answered with a Login Response
    // of its status first; so is any other PDU while the connection logs in (status 0x020B),
    // which nothing but Login Requests may reach the session then. A Login Request with a CHAP
    // response is first held for as long as the server's throttle on failed CHAP logins asks
    // for its address (see LoginDelay); without a loop, the call itself waits that long.
    //
    // dataDigestError: the PDU's data digest was wrong (RFC 3720, section 6.7): the PDU is
    // answered with a Reject (data digest error) and discarded; a SCSI command still runs, but
    // its write ends with CHECK CONDITION once its data has arrived, and any other PDU ends
    // the connection, which cannot retry it at ErrorRecoveryLevel 0.
    void HandlePdu(std::shared_ptr<pdu::CGenericPdu> pdu,
                   bool admitted = false,
                   bool dataDigestError = false);
    // Connection's loop, before HandlePdu of a Login Request: how long the throttle on failed
    // CHAP logins holds it (zero for most); the connection reads nothing of its initiator
    // meanwhile, then hands the PDU over with admitted set. Raises (after answering) when the
    // throttle refuses the address.
    // The admission keeps counting as waiting while the connection holds it.
    CLoginThrottle::SAdmission LoginDelay(const std::shared_ptr<pdu::CGenericPdu>& pdu);
    // Connection's loop: a Data-Out whose header (and nothing more) has been read; says where
    // its data segment goes. Raises what ends the connection.
    CScsiDataChannel::SDataOut BeginDataOut(const std::shared_ptr<pdu::CGenericPdu>& header);
    // Connection's loop: its data segment is in. dataDigestError: it arrived damaged; it is
    // answered with a Reject (data digest error) and its write ends with CHECK CONDITION once
    // its data has arrived.
    void EndDataOut(const CScsiDataChannel::SDataOut& dataOut,
                    const std::shared_ptr<pdu::CGenericPdu>& header = nullptr,
                    bool dataDigestError = false);
    // Whether a PDU of this kind carries a header digest and a data digest on this connection:
    // from the first PDU after the login on, as negotiated; never a Login PDU.
    struct SDigests {
        bool header = false;
        bool data = false;
    };
    SDigests GetDigests(pdu::EOpCode opcode) const;
    // A blocking driver of the two above over a device, for tests: returns only by exception.
    void ReceiveLoop(std::shared_ptr<io::io_dev_t> device);
    // The connection's answers.
    const std::shared_ptr<CResponseQueue>& GetResponseQueue() const { return m_ResponseQueue; }
    // Connection's loop: the connection has closed; writes waiting for data end.
    void OnClosed();
    // When a PDU (or part of one) arrives.
    void NoteReceived();

    // SCSI Command and Data-Out PDUs; true when the PDU was taken.
    bool TryHandleScsiPdu(std::shared_ptr<pdu::CGenericPdu> pdu, bool dataDigestError = false);
    // The command of any other PDU; binds the connection to its session at the first Login.
    std::shared_ptr<ICommand> CreateIscsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu);

    const std::shared_ptr<synch::failure_port_t>& GetFailurePort() const { return m_Port; }

    // "[PEER]" and, once the login named them, the initiator, the target and the session, for
    // the connection's log lines. Called on the connection's loop.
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
    // Lets the connection's session go; called on the connection's loop as it ends, after
    // Describe. The last connection to let a session go runs its end there.
    void ReleaseSession();

private:
    // Finds or creates the connection's session for its first Login Request; a refusal is
    // answered with a Login Response before it is raised.
    void BindToSession(const pdu::CLoginRequestData& request);
    // Answers the PDU with a Reject of the reason, outside the CmdSN order (the PDU is not run).
    void Reject(const std::shared_ptr<pdu::CGenericPdu>& pdu, unsigned char reason);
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
    const std::shared_ptr<IConnectionSession>& RequireSession(const pdu::CGenericPdu& pdu) const;

    // Released in reverse order by the destructor.
    std::shared_ptr<IConnectionSessions> m_Sessions;
    const std::string m_LocalAddress;
    const std::string m_PeerAddress;
    std::shared_ptr<synch::failure_port_t> m_Port;
    std::shared_ptr<CResponseQueue> m_ResponseQueue;
    std::shared_ptr<CScsiDataChannel> m_DataChannel;
    // Set once, at the first Login, by the connection's loop, which reads it without the lock;
    // other threads read it under m_SessionMutex. Released by ReleaseSession.
    std::shared_ptr<IConnectionSession> m_Session;
    mutable boost::mutex m_SessionMutex;
    // What the first Login Request said, for the login's completion; receiving thread only.
    std::shared_ptr<SConnectionLogin> m_Login;
    bool m_Admitted = false;  // the PDU being handled has passed the CHAP throttle already
    std::shared_ptr<CPhaseHolder> m_PhaseHolder;
    std::atomic<std::chrono::steady_clock::rep> m_LastReceived;
    const std::weak_ptr<synch::event_loop_t> m_Loop;  // the server owns its loops
};

}  // namespace iscsilib::target
