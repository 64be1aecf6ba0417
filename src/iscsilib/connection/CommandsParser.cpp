/*
 * Turns the PDUs of one connection into work for its session. ReceiveLoop reads them and sends
 * Data-Out payloads to the data channel and the rest to HandlePdu, which pushes SCSI and protocol
 * commands to the session. The first Login Request binds the connection to a session and creates
 * the login phase; until then RequireSession turns other PDUs away. Answers go through the
 * response queue, and failures end up on the failure port that the queue shares. The session
 * pointer is replaced under m_SessionMutex, because Ping and GetDigests may look at it from other
 * threads.
 */
#include "iscsilib/connection/CommandsParser.h"

#include <algorithm>
#include <list>
#include <thread>
#include <vector>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/CommandResponse.h"
#include "iscsilib/connection/LoginCommand.h"
#include "iscsilib/connection/LoginRefusal.h"
#include "iscsilib/connection/LogoutCommand.h"
#include "iscsilib/connection/NopCommand.h"
#include "iscsilib/connection/NopInPing.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/connection/ScsiDataChannel.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/connection/SessionParameters.h"
#include "iscsilib/connection/StatSnCounter.h"
#include "iscsilib/connection/TextCommand.h"
#include "iscsilib/connection/UnknownCommand.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/BufferedIoDev.h"
#include "iscsilib/support/IoDevCloser.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

using pdu::CGenericPdu;
using pdu::EOpCode;

namespace {

// RFC 3720's default MaxRecvDataSegmentLength, which holds for every PDU of the login.
constexpr std::size_t kLoginMaxDataSegmentLength = 8192;

}  // namespace

// The receive time starts at the moment of construction, so an idle check has a valid time before
// the first PDU. The loop is held weakly and may be absent, in which case the parser works without
// one, as under ReceiveLoop.
CCommandsParser::CCommandsParser(std::shared_ptr<IConnectionSessions> sessions,
                                 const std::string& localAddress,
                                 const std::string& peerAddress,
                                 std::shared_ptr<synch::event_loop_t> loop)
    : m_Sessions(std::move(sessions)),
      m_LocalAddress(localAddress),
      m_PeerAddress(peerAddress),
      m_Port(std::make_shared<synch::failure_port_t>()),
      m_ResponseQueue(
          std::make_shared<CResponseQueue>(std::make_shared<CStatSnCounter>(0), m_Port)),
      m_DataChannel(std::make_shared<CScsiDataChannel>()),
      m_PhaseHolder(std::make_shared<CPhaseHolder>()),
      m_LastReceived(std::chrono::steady_clock::now().time_since_epoch().count()),
      m_Loop(std::move(loop)) {}

// The references are dropped in a fixed order rather than in that of the member declarations: the
// session goes while the data channel, the response queue and the failure port are still held
// here.
CCommandsParser::~CCommandsParser() {
    m_PhaseHolder.reset();
    // The session stays in the container as long as another connection holds it.
    m_Session.reset();
    m_DataChannel.reset();
    m_ResponseQueue.reset();
    m_Port.reset();
    m_Sessions.reset();
}

std::size_t CCommandsParser::GetMaxDataSegmentLength() const {
    // The limit rises from 8192 bytes to the target's own only once the login is complete, so a
    // peer that has not logged in cannot announce a larger segment.
    return IsLoggedIn() ? CSessionParameters::kTargetMaxRecvDataSegmentLength
                        : kLoginMaxDataSegmentLength;
}

void CCommandsParser::NoteReceived() {
    m_LastReceived = std::chrono::steady_clock::now().time_since_epoch().count();
}

// Called with the header alone, before the payload has been read, which is why the length passed
// on is the declared one. The result says where the payload goes and must be handed to EndDataOut
// once it has been read.
CScsiDataChannel::SDataOut CCommandsParser::BeginDataOut(
    const std::shared_ptr<CGenericPdu>& header) {
    if (logging::IsEnabled(logging::ELevel::Trace)) {
        IscsiLog().tr("PDU in from [" + m_PeerAddress + "]: " + header->Describe());
    }
    RequireSession(*header);
    return m_DataChannel->BeginDataOut(pdu::CScsiDataOutPacket(header),
                                       header->GetDeclaredDataLength());
}

void CCommandsParser::EndDataOut(const CScsiDataChannel::SDataOut& dataOut,
                                 const std::shared_ptr<CGenericPdu>& header,
                                 bool dataDigestError) {
    // A bad digest here costs only the task its data: the PDU is rejected and the task told to
    // refuse the data, but the connection goes on, unlike for most PDUs in HandlePdu.
    if (dataDigestError) {
        IscsiLog().warn("Data digest error in a Data-Out from [" + m_PeerAddress + "].");
        if (header) {
            Reject(header, CUnknownCommand::kDataDigestError);
        }
        if (dataOut.task) {
            dataOut.task->RefuseData("Data digest error in a Data-Out of task [" +
                                     std::to_string(dataOut.task->GetInitiatorTaskTag()) + "].");
        }
    }
    CScsiDataChannel::EndDataOut(dataOut);
}

CCommandsParser::SDigests CCommandsParser::GetDigests(EOpCode opcode) const {
    // The opcode is tested besides the state, so a login PDU gets no digests even when IsLoggedIn
    // already holds.
    if (opcode == EOpCode::LoginRequest || opcode == EOpCode::LoginResponse || !IsLoggedIn()) {
        return SDigests{};
    }
    std::shared_ptr<CSessionParameters> parameters;
    {
        // Only the parameters are copied out under the lock, not the session pointer, so this
        // function can never be left holding the session's last reference.
        boost::lock_guard<boost::mutex> lock(m_SessionMutex);
        if (m_Session) {
            parameters = m_Session->GetSessionContext()->GetSessionParameters();
        }
    }
    if (!parameters) {
        return SDigests{};
    }
    return SDigests{parameters->HasHeaderDigest(), parameters->HasDataDigest()};
}

void CCommandsParser::Reject(const std::shared_ptr<CGenericPdu>& pdu, unsigned char reason) {
    auto reject = std::make_shared<CUnknownCommand>(pdu::CUnknownRequestPacket(pdu), reason);
    // Executed here and pushed straight to the response queue, so a Reject does not go through the
    // session's command handling. It still needs a session, for the window its answer carries.
    reject->Execute(nullptr);
    m_ResponseQueue->Push(
        std::make_shared<CCommandResponse>(reject, RequireSession(*pdu)->GetWindow()));
}

void CCommandsParser::HandlePdu(std::shared_ptr<CGenericPdu> pdu,
                                bool admitted,
                                bool dataDigestError) {
    if (logging::IsEnabled(logging::ELevel::Trace)) {
        IscsiLog().tr("PDU in from [" + m_PeerAddress + "]: " + pdu->Describe());
    }
    // Without a session this test is passed over, and a PDU other than a Login Request then fails
    // in RequireSession, with no answer.
    if (m_Session && !IsLoggedIn() && pdu->GetOpCode() != EOpCode::LoginRequest) {
        // Only Login Requests belong to a login (RFC 3720, section 5.3); anything else from a
        // connection that has not logged in must not reach the session, whose command window
        // and tasks belong to whoever logged in before.
        Refuse(pdu, CLoginExc::InvalidDuringLogin,
               util::str_format("PDU with opcode [%1] received during login.",
                                {util::str(static_cast<unsigned int>(pdu->GetOpCode()))}));
    }
    if (dataDigestError) {
        IscsiLog().warn("Data digest error in a PDU with opcode [" +
                        std::to_string(static_cast<unsigned int>(pdu->GetOpCode())) + "] from [" +
                        m_PeerAddress + "].");
        Reject(pdu, CUnknownCommand::kDataDigestError);
        // A SCSI command goes on to the session with the error flag, so that it can be dealt with
        // as a command. For other PDUs the connection is failed, after the Reject has been queued.
        if (pdu->GetOpCode() != EOpCode::ScsiCommand) {
            m_Port->OnFailed("Data digest error.",
                             exc::CRuntimeExc("A PDU with a wrong data digest cannot be retried."));
            return;
        }
    }
    // Kept for CreateIscsiCommand: true means that the wait for a CHAP response has been dealt
    // with by the caller, and ThrottleChapResponse must not impose it a second time.
    m_Admitted = admitted;
    if (TryHandleScsiPdu(pdu, dataDigestError) || IsUnansweredNop(*pdu)) {
        return;
    }
    // Has to come before RequireSession: the first Login Request gets its session inside
    // CreateIscsiCommand, and asking for the session earlier would throw.
    std::shared_ptr<ICommand> command = CreateIscsiCommand(pdu);
    RequireSession(*pdu)->PushProtocolCommand(std::move(command), pdu->GetOpCode(), m_PhaseHolder,
                                              m_ResponseQueue);
}

// Has no normal end: it runs until a read or a handler throws, and passes the exception on to the
// thread that runs it.
void CCommandsParser::ReceiveLoop(std::shared_ptr<io::io_dev_t> device) {
    try {
        for (;;) {
            // The limit is passed as a function, so that it can be asked for after the wait for a
            // header, during which a login may have completed.
            std::shared_ptr<CGenericPdu> pdu = CGenericPdu::UnserializeHeader(
                device, [this] { return GetMaxDataSegmentLength(); });
            NoteReceived();
            if (pdu->GetOpCode() == EOpCode::ScsiDataOut) {
                const CScsiDataChannel::SDataOut dataOut = BeginDataOut(pdu);
                // With a destination the payload is read straight into it. Without one it must
                // still be taken off the stream, or the next header would be read from the middle
                // of this payload.
                if (dataOut.sink.dest != nullptr) {
                    pdu->UnserializeDataInto(*device, dataOut.sink.dest);
                } else {
                    pdu->UnserializeData(*device);
                }
                EndDataOut(dataOut);
                continue;
            }
            pdu->UnserializeData(*device);
            HandlePdu(pdu);
        }
    } catch (const std::exception& e) {
        // The first failure is kept as the cause. When the server closes the connection, its
        // reason is already on the port, and the read error that follows must not replace it.
        if (!m_Port->HasFails()) {
            m_Port->OnFailed("Receiver loop has failed.", e);
        }
        throw;
    }
}

void CCommandsParser::OnClosed() {
    m_DataChannel->Close();
}

// Gives the peer's address, followed by the session's description while there is one.
// LogConnectionEnd runs before ReleaseSession for that reason: afterwards only the address would
// be left.
std::string CCommandsParser::Describe() const {
    std::string text = "[" + m_PeerAddress + "]";
    if (m_Session) {
        text += m_Session->GetSessionContext()->Describe();
    }
    return text;
}

bool CCommandsParser::TryHandleScsiPdu(std::shared_ptr<CGenericPdu> pdu, bool dataDigestError) {
    switch (pdu->GetOpCode()) {
        case EOpCode::ScsiCommand:
            RequireSession(*pdu)->PushScsiCommand(pdu, m_DataChannel, m_PhaseHolder,
                                                  m_ResponseQueue, m_Loop, dataDigestError);
            return true;
        case EOpCode::ScsiDataOut:
            // Called for its check alone: data before the first Login Request throws here instead
            // of reaching the channel. ReceiveLoop handles Data-Out itself, so this case serves
            // other callers of HandlePdu.
            RequireSession(*pdu);
            m_DataChannel->PushDataOutPacket(pdu::CScsiDataOutPacket(pdu));
            return true;
        default:
            return false;
    }
}

std::shared_ptr<ICommand> CCommandsParser::CreateIscsiCommand(std::shared_ptr<CGenericPdu> pdu) {
    switch (pdu->GetOpCode()) {
        case EOpCode::LoginRequest: {
            pdu::CLoginRequestData request(pdu);
            // Later Login Requests of the same login find the session and the phase in place and
            // only produce a command.
            if (!m_Session) {
                BindToSession(request);
                m_ResponseQueue->SetWindow(m_Session->GetWindow());
            }
            if (!m_PhaseHolder->IsInitialized()) {
                // Whatever the login reinstates is ended only once it has passed its checks.
                const unsigned short tsih = m_Session->GetSessionContext()->GetSessionId();
                // Captures shared references and the session's identifier rather than this parser,
                // so the callback does not depend on the parser's lifetime. m_Login has been
                // filled by BindToSession at this point.
                auto granted = [sessions = m_Sessions, login = m_Login, tsih] {
                    sessions->CompleteLogin(*login, tsih);
                };
                // The flag tells the phase whether the request named an existing session: a TSIH
                // of 0 asks for a new one.
                m_PhaseHolder->SwitchPhase(m_Session->CreateLoginPhase(
                    m_LocalAddress, m_PeerAddress, static_cast<unsigned short>(request->Tsih) != 0,
                    std::move(granted)));
            }
            // Comes before the command is made, so a CHAP response is not checked until its wait
            // is over, and a refused one is never checked.
            if (!m_Admitted) {
                ThrottleChapResponse(request);
            }
            return std::make_shared<CLoginCommand>(request);
        }
        case EOpCode::LogoutRequest:
            return std::make_shared<CLogoutCommand>(pdu::CLogoutRequestPacket(pdu));
        case EOpCode::TextRequest:
            return std::make_shared<CTextCommand>(pdu::CTextRequestPacket(pdu));
        case EOpCode::TaskManagementRequest:
            return RequireSession(*pdu)->CreateTaskManagementCommand(
                pdu::CTaskManagementRequestPacket(pdu));
        case EOpCode::NopOut:
            // The null parameters occur only for a NOP-Out without a session, which HandlePdu then
            // turns away in RequireSession.
            return std::make_shared<CNopCommand>(
                pdu::CNopOutPacket(pdu),
                m_Session ? m_Session->GetSessionContext()->GetSessionParameters() : nullptr);
        default:
            return std::make_shared<CUnknownCommand>(pdu::CUnknownRequestPacket(pdu));
    }
}

void CCommandsParser::BindToSession(const pdu::CLoginRequestData& request) {
    SConnectionLogin login;
    login.tsih = request->Tsih;
    login.cmdSn = request->CmdSn;
    login.cid = request->Cid;
    // The ISID is binary and may contain zero bytes, so it is copied with its length and not as a
    // C string.
    login.isid.assign(reinterpret_cast<const char*>(request->Isid), sizeof(request->Isid));
    // The first Login Request names the initiator and, for a normal session, the target
    // (RFC 3720, section 12).
    for (const SPair& pair : request.GetText().GetPairs()) {
        if (pair.Key == "InitiatorName") {
            login.initiatorName = pair.Value;
        } else if (pair.Key == "TargetName") {
            login.targetName = pair.Value;
        }
    }
    login.connection = m_Port;
    login.answers = m_ResponseQueue;
    login.localAddress = m_LocalAddress;
    login.peerAddress = m_PeerAddress;
    // Only a CLoginExc is answered with a Login Response; other exceptions leave without one. The
    // login record is moved from only after BindConnection has returned, because the handler below
    // still reads its names.
    try {
        auto session = m_Sessions->BindConnection(login);
        if (!m_Loop.expired()) {
            // Evaluations other threads ask for run on this connection's loop.
            session->SetExecutor([loop = m_Loop](std::function<void()> job) {
                // The loop is captured weakly, so the session does not keep it alive; a job that
                // arrives after the loop has gone is dropped.
                if (const auto alive = loop.lock()) {
                    alive->Post(std::move(job));
                }
            });
        }
        m_Login = std::make_shared<SConnectionLogin>(std::move(login));
        // Taken only for the assignment: binding may take a while, and Ping and GetDigests should
        // not wait for it.
        boost::lock_guard<boost::mutex> lock(m_SessionMutex);
        m_Session = std::move(session);
    } catch (const CLoginExc& e) {
        m_Sessions->CountLoginRefused(e.GetRawStatus());
        const auto& trace = e.GetTrace();
        // Missing names stay readable in the log: an absent initiator name is shown as "?", and a
        // request without a TargetName as discovery. The first trace entry gives the reason, or
        // the status text when there is none.
        IscsiLog().warn(util::str_format(
            "Login refused (%1): initiator [%2] from [%3] to %4: %5",
            {e.what(), login.initiatorName.empty() ? std::string("?") : login.initiatorName,
             m_PeerAddress,
             login.targetName.empty() ? std::string("discovery")
                                      : "target [" + login.targetName + "]",
             trace.empty() ? std::string(e.what()) : trace.front()}));
        // Answered, then the connection ends: the exception fails the connection, which writes
        // what was queued before it closes.
        m_ResponseQueue->Push(std::make_shared<CLoginRefusal>(request, e.GetStatus()));
        throw;
    }
}

// Never returns: callers rely on the exception to skip the rest of their steps, so nothing after a
// call to it runs.
void CCommandsParser::Refuse(const std::shared_ptr<CGenericPdu>& pdu,
                             CLoginExc::EStatus status,
                             const std::string& why) {
    // Answered, then the connection ends as for a refused first Login Request.
    m_ResponseQueue->Push(std::make_shared<CLoginRefusal>(pdu, status, nullptr));
    throw CLoginExc(why, status);
}

// Reports the wait instead of sleeping, for a caller that must not block. The caller has to keep
// the returned admission for the whole wait, since dropping it stops the response from counting as
// waiting. PDUs without a CHAP_R get the default: admitted, with no delay.
CLoginThrottle::SAdmission CCommandsParser::LoginDelay(const std::shared_ptr<CGenericPdu>& pdu) {
    if (pdu->GetOpCode() != EOpCode::LoginRequest) {
        return {};
    }
    const pdu::CLoginRequestData request(pdu);
    const std::list<SPair>& keys = request.GetText().GetPairs();
    if (std::none_of(keys.begin(), keys.end(),
                     [](const SPair& pair) { return pair.Key == "CHAP_R"; })) {
        return {};
    }
    CLoginThrottle& throttle = m_Sessions->GetServerContext()->GetLoginThrottle();
    const CLoginThrottle::SAdmission admission = throttle.Admit(m_PeerAddress);
    if (!admission.admitted) {
        Refuse(pdu, CLoginExc::OutOfResources,
               "Too many CHAP responses from this address wait already.");
    }
    return admission;
}

void CCommandsParser::ThrottleChapResponse(const pdu::CLoginRequestData& request) {
    const std::list<SPair>& keys = request.GetText().GetPairs();
    if (std::none_of(keys.begin(), keys.end(),
                     [](const SPair& pair) { return pair.Key == "CHAP_R"; })) {
        return;
    }
    CLoginThrottle& throttle = m_Sessions->GetServerContext()->GetLoginThrottle();
    // Lives until the function returns, so the response counts as waiting during the whole sleep
    // below.
    const CLoginThrottle::SAdmission admission = throttle.Admit(m_PeerAddress);
    if (!admission.admitted) {
        Refuse(request.GetPdu(), CLoginExc::OutOfResources,
               "Too many CHAP responses from this address wait already.");
    }
    // Nothing of this connection is read meanwhile, so nothing it sends can tell the outcome
    // before the wait is over; a connection that closes ends the wait.
    const auto until = std::chrono::steady_clock::now() + admission.delay;
    // Sleeps in steps of 10 ms to notice a signaled port soon: a delay of 200 ms takes about 20
    // steps, and one of 0 ms none.
    while (!m_Port->IsSignaled() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

bool CCommandsParser::IsUnansweredNop(const CGenericPdu& pdu) const {
    // A NOP-Out with the reserved task tag answers a ping of ours or just keeps the connection
    // busy; the target must not answer it (RFC 3720, section 10.18.1).
    if (pdu.GetOpCode() != EOpCode::NopOut || !m_Session) {
        return false;
    }
    const unsigned char* tag = pdu.GetBHS() + 16;  // Initiator Task Tag
    return tag[0] == 0xff && tag[1] == 0xff && tag[2] == 0xff && tag[3] == 0xff;
}

bool CCommandsParser::IsLoggedIn() const {
    return m_PhaseHolder->IsLoggedIn();
}

// Undoes NoteReceived: the tick count is kept as an atomic number, so other threads can read it
// without a lock.
std::chrono::steady_clock::time_point CCommandsParser::GetLastReceived() const {
    return std::chrono::steady_clock::time_point(
        std::chrono::steady_clock::duration(m_LastReceived.load()));
}

// True means that the ping was pushed or posted, not that it was sent or answered; false means
// that there is no logged-in session to ping.
bool CCommandsParser::Ping(unsigned int targetTransferTag) {
    // Pushed under the lock rather than through a copy of the pointer: a copy could be the last
    // reference once ReleaseSession has run, and the session's end would stall the caller.
    boost::lock_guard<boost::mutex> lock(m_SessionMutex);
    if (!m_Session || !IsLoggedIn()) {
        return false;
    }
    auto ping = std::make_shared<CNopInPing>(targetTransferTag);
    const std::shared_ptr<synch::event_loop_t> loop = m_Loop.lock();
    if (!loop) {
        m_Session->PushProtocolCommand(std::move(ping), EOpCode::NopIn, m_PhaseHolder,
                                       m_ResponseQueue);
        return true;
    }
    // Pushed on the connection's loop, where the session's evaluations run; the session is
    // reached through a weak reference, so that it never ends on that path.
    loop->Post([weak = std::weak_ptr<IConnectionSession>(m_Session), ping = std::move(ping),
                phases = m_PhaseHolder, answers = m_ResponseQueue]() mutable {
        if (const auto session = weak.lock()) {
            try {
                session->PushProtocolCommand(std::move(ping), EOpCode::NopIn, std::move(phases),
                                             std::move(answers));
            } catch (const std::exception&) {
                // The session has failed; its connections are ending.
            }
        }
    });
    return true;
}

// Leaves the connection without a session: Ping then returns false and RequireSession throws. A
// second call finds a null pointer and does nothing.
void CCommandsParser::ReleaseSession() {
    std::shared_ptr<IConnectionSession> session;
    {
        boost::lock_guard<boost::mutex> lock(m_SessionMutex);
        session.swap(m_Session);
    }
    session.reset();  // outside the lock: the session's end may take a while
}

// Returns a reference to the member, not a copy, so callers use it at once and do not keep it
// across ReleaseSession.
const std::shared_ptr<IConnectionSession>& CCommandsParser::RequireSession(
    const CGenericPdu& pdu) const {
    if (!m_Session) {
        throw exc::CRuntimeExc("PDU with opcode [%1] received before the first Login Request.",
                               static_cast<unsigned int>(pdu.GetOpCode()));
    }
    return m_Session;
}

}  // namespace iscsilib::target
