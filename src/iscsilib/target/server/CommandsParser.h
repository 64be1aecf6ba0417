// CCommandsParser: the per-connection state of the target engine and the two loops of one
// connection. The receive loop (receiving thread) reads PDUs, hands Data-Out straight to its
// waiting write, turns every other PDU into a command and pushes it into the connection's
// session; the send loop (sending thread) writes what the response queue hands out. Failures
// of either loop are recorded on the connection's failure port, which ends the other loop.
#pragma once

#include <memory>
#include <string>

#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/CompletionPort.h"
#include "iscsilib/support/IoDev.h"
#include "iscsilib/target/common/ICommand.h"
#include "iscsilib/target/common/PhaseHolder.h"

namespace iscsilib::target {

class CSessionsContainer;
class CSession;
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
    // session (an unknown TSIH) is answered with a Login Response of its status first.
    void ReceiveLoop(std::shared_ptr<io::io_dev_t> device);
    // Sending thread. Ends normally at the response queue's stop marker; the device is closed
    // whenever the loop ends.
    void SendLoop(std::shared_ptr<io::io_dev_t> device);

    // SCSI Command and Data-Out PDUs; true when the PDU was taken.
    bool TryHandleScsiPdu(std::shared_ptr<pdu::CGenericPdu> pdu);
    // The command of any other PDU; binds the connection to its session at the first Login.
    std::shared_ptr<ICommand> CreateIscsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu);

    const std::shared_ptr<synch::completion_port_t>& GetFailurePort() const { return m_Port; }

private:
    // Finds or creates the connection's session for its first Login Request; a refusal is
    // answered with a Login Response before it is raised.
    void BindToSession(const pdu::CLoginRequestData& request);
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
    std::shared_ptr<CSession> m_Session;  // receiving thread only; set at the first Login
    std::shared_ptr<CPhaseHolder> m_PhaseHolder;
};

}  // namespace iscsilib::target
