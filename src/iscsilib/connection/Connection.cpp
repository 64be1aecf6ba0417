#include "iscsilib/connection/Connection.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>

#include <boost/asio/write.hpp>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {
namespace {

// Reads one wake-up does before it lets the loop's other connections go first.
constexpr int kReadsPerWakeUp = 16;
// A data segment at least this long that the receive buffer does not hold yet is read
// straight into where it belongs.
constexpr std::size_t kDirectRead = 16384;
// PDUs one gathered write takes at most.
constexpr std::size_t kMaxBatch = 64;

// The loop's receive buffer: each read lands here and is cut into PDUs before the next
// connection of the loop reads, so one buffer per loop thread serves all its connections and
// an idle connection holds none.
char* ReceiveBuffer(std::size_t& size) {
    constexpr std::size_t kSize = 256 * 1024;
    thread_local std::unique_ptr<char[]> buffer(new char[kSize]);
    size = kSize;
    return buffer.get();
}

boost::asio::ip::tcp::socket AdoptSocket(boost::asio::io_context& context, int fd) {
    sockaddr_storage address{};
    socklen_t length = sizeof(address);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
    boost::asio::ip::tcp::socket socket(context);
    socket.assign(
        address.ss_family == AF_INET6 ? boost::asio::ip::tcp::v6() : boost::asio::ip::tcp::v4(),
        fd);
    socket.non_blocking(true);
    return socket;
}

}  // namespace

CConnection::CConnection(std::shared_ptr<synch::event_loop_t> loop,
                         int fd,
                         const std::string& clientName,
                         const std::string& localAddress,
                         std::shared_ptr<IConnectionSessions> sessions,
                         std::function<void()> onFinished,
                         std::size_t sendBound)
    : m_Loop(loop.get()),
      m_Socket(AdoptSocket(m_Loop->Context(), fd)),
      m_ClientName(clientName),
      m_Parser(
          std::make_shared<CCommandsParser>(std::move(sessions), localAddress, clientName, loop)),
      m_Port(m_Parser->GetFailurePort()),
      m_SendBound(sendBound),
      m_OnFinished(std::move(onFinished)),
      m_DrainTimer(m_Loop->Context()),
      m_ThrottleTimer(m_Loop->Context()) {}

CConnection::~CConnection() {
    m_PortSink.reset();
}

void CConnection::Start() {
    std::weak_ptr<CConnection> weak = weak_from_this();
    m_Parser->GetResponseQueue()->SetReadyHandler([weak] {
        if (const auto self = weak.lock()) {
            self->RequestFlush();
        }
    });
    // A failure recorded anywhere (a session ending it, the server's limits, a reinstating
    // login) ends the connection on its loop.
    m_PortSink = std::make_unique<synch::trigger_sink_registration_t>(m_Port, [weak] {
        if (const auto self = weak.lock()) {
            self->m_Loop->Post([weak] {
                if (const auto alive = weak.lock()) {
                    alive->BeginClose();
                }
            });
        }
    });
    m_Loop->Post([self = shared_from_this()] {
        self->BeginStage(EStage::Header, reinterpret_cast<char*>(self->m_Header),
                         pdu::CGenericPdu::kBhsSize);
        self->WaitReadable();
    });
}

void CConnection::Close(const std::string& reason) {
    m_Port->OnFailed("Connection closed.", exc::CRuntimeExc(reason));
}

bool CConnection::Backlogged() const {
    return m_Parser->GetResponseQueue()->GetQueuedBytes() + m_WritingBytes > m_SendBound;
}

void CConnection::WaitReadable() {
    if (m_ReadWaiting || m_Closing || m_Paused || m_Throttled) {
        return;
    }
    m_ReadWaiting = true;
    m_Socket.async_wait(boost::asio::socket_base::wait_read,
                        [self = shared_from_this()](const boost::system::error_code& error) {
                            self->m_ReadWaiting = false;
                            if (self->m_Closing) {
                                return;
                            }
                            if (error) {
                                self->Fail(boost::system::system_error(error, "wait"));
                                return;
                            }
                            self->OnReadable();
                        });
}

void CConnection::OnReadable() {
    for (int reads = 0; reads < kReadsPerWakeUp; ++reads) {
        if (m_Closing || m_Paused || m_Throttled) {
            return;
        }
        // A long data segment goes straight where it belongs; anything else through the
        // loop's buffer.
        const bool direct = m_Dest != nullptr && m_Left >= kDirectRead;
        std::size_t size = 0;
        char* buffer = direct ? m_Dest : ReceiveBuffer(size);
        if (direct) {
            size = m_Left;
        } else if (m_LongSegment && m_Left != 0) {
            // After a long segment another usually follows (a large write's Data-Out): the
            // bytes up to it are read stage by stage, so that it is not pulled into the buffer
            // and copied from there.
            size = std::min(size, m_Left);
        }
        boost::system::error_code error;
        const std::size_t n = m_Socket.read_some(boost::asio::buffer(buffer, size), error);
        if (error == boost::asio::error::would_block || error == boost::asio::error::try_again) {
            WaitReadable();
            return;
        }
        if (error == boost::asio::error::eof) {
            // Between two PDUs the initiator closing is the normal end; inside one it is not.
            const bool clean = m_Stage == EStage::Header && m_StageFilled == 0;
            Fail(exc::CEndOfStreamExc(clean ? "Connection was closed by the peer."
                                            : "Connection was closed by the peer. The PDU was "
                                              "not complete.",
                                      clean));
            return;
        }
        if (error) {
            Fail(boost::system::system_error(error, "read"));
            return;
        }
        m_Parser->NoteReceived();
        try {
            if (direct) {
                if (m_Digests.data && m_Stage == EStage::Data) {
                    m_DataCrc.Update(m_Dest, n);
                }
                m_Dest += n;
                m_Left -= n;
                m_StageFilled += n;
                if (m_Left == 0) {
                    StageDone();
                }
            } else if (!Consume(buffer, n)) {
                return;  // paused: resumed once the answers drain
            }
        } catch (const std::exception& e) {
            Fail(e);
            return;
        }
    }
    // Others on this loop get their turn; this connection goes on right after them.
    m_Loop->Post([self = shared_from_this()] { self->OnReadable(); });
}

bool CConnection::Consume(const char* bytes, std::size_t count) {
    while (count != 0 && !m_Closing) {
        if (m_Stage == EStage::Header && m_StageFilled == 0 && (m_Throttled || Backlogged())) {
            // Between PDUs, with too much waiting to be sent: nothing more is taken in until it
            // drains. What was read already waits here.
            m_Carry.insert(m_Carry.end(), bytes, bytes + count);
            m_Paused = true;
            return false;
        }
        const std::size_t n = std::min(count, m_Left);
        if (m_Digests.data && (m_Stage == EStage::Data || m_Stage == EStage::Padding)) {
            m_DataCrc.Update(bytes, n);  // whether the bytes are kept or dropped
        }
        if (m_Dest != nullptr) {
            std::memcpy(m_Dest, bytes, n);
            m_Dest += n;
        }
        m_Left -= n;
        m_StageFilled += n;
        bytes += n;
        count -= n;
        if (m_Left == 0) {
            StageDone();
        }
    }
    return true;
}

void CConnection::BeginStage(EStage stage, char* dest, std::size_t length) {
    m_Stage = stage;
    m_Dest = dest;
    m_Left = length;
    m_StageFilled = 0;
}

void CConnection::StageDone() {
    // Stages of no bytes pass at once; a complete PDU is dispatched and the next header begins.
    for (;;) {
        switch (m_Stage) {
            case EStage::Header: {
                m_Pdu = pdu::CGenericPdu::FromHeader(m_Header, m_Parser->GetMaxDataSegmentLength());
                m_Digests = m_Parser->GetDigests(m_Pdu->GetOpCode());
                BeginStage(EStage::Ahs, reinterpret_cast<char*>(m_Pdu->GetAHS()),
                           m_Pdu->GetAHSLength());
                break;
            }
            case EStage::Ahs:
                BeginStage(EStage::HeaderDigest, reinterpret_cast<char*>(m_Digest),
                           m_Digests.header ? sizeof(m_Digest) : 0);
                break;
            case EStage::HeaderDigest: {
                if (m_Digests.header) {
                    // RFC 3720, section 6.7: at ErrorRecoveryLevel 0 a header digest error
                    // ends the connection; nothing in the header can be trusted.
                    pdu::CCrc32c crc;
                    crc.Update(m_Header, sizeof(m_Header));
                    crc.Update(m_Pdu->GetAHS(), m_Pdu->GetAHSLength());
                    if (crc.Value() != pdu::CCrc32c::Load(m_Digest)) {
                        throw exc::CRuntimeExc("Header digest error.");
                    }
                }
                m_DataCrc = pdu::CCrc32c();
                const std::size_t length = m_Pdu->GetDeclaredDataLength();
                m_LongSegment = length >= kDirectRead;
                m_IsDataOut = m_Pdu->GetOpCode() == pdu::EOpCode::ScsiDataOut;
                if (m_IsDataOut) {
                    m_DataOut = m_Parser->BeginDataOut(m_Pdu);
                    BeginStage(EStage::Data, m_DataOut.sink.dest, length);
                } else {
                    BeginStage(EStage::Data, m_Pdu->PrepareData(), length);
                }
                break;
            }
            case EStage::Data:
                BeginStage(EStage::Padding, nullptr,
                           pdu::CGenericPdu::PaddingOf(m_Pdu->GetDeclaredDataLength()));
                break;
            case EStage::Padding:
                // No data, no data digest (RFC 3720, section 10.2.3).
                BeginStage(
                    EStage::DataDigest, reinterpret_cast<char*>(m_Digest),
                    m_Digests.data && m_Pdu->GetDeclaredDataLength() != 0 ? sizeof(m_Digest) : 0);
                break;
            case EStage::DataDigest: {
                const bool dataDigestError = m_Digests.data &&
                                             m_Pdu->GetDeclaredDataLength() != 0 &&
                                             m_DataCrc.Value() != pdu::CCrc32c::Load(m_Digest);
                std::shared_ptr<pdu::CGenericPdu> pdu = std::move(m_Pdu);
                CScsiDataChannel::SDataOut dataOut = std::move(m_DataOut);
                m_DataOut = CScsiDataChannel::SDataOut{};
                BeginStage(EStage::Header, reinterpret_cast<char*>(m_Header),
                           pdu::CGenericPdu::kBhsSize);
                if (m_IsDataOut) {
                    m_Parser->EndDataOut(dataOut, pdu, dataDigestError);
                    return;
                }
                // A CHAP response the throttle on failed logins holds: nothing more of this
                // connection is read until it is handed over, and the loop serves the others.
                CLoginThrottle::SAdmission admission = m_Parser->LoginDelay(pdu);
                if (admission.delay.count() > 0) {
                    m_Throttled = true;
                    m_ThrottleTimer.expires_after(admission.delay);
                    m_ThrottleTimer.async_wait(
                        [self = shared_from_this(), pdu, waiting = std::move(admission.waiting)](
                            const boost::system::error_code& error) {
                            if (error || self->m_Closing) {
                                return;
                            }
                            self->m_Throttled = false;
                            try {
                                self->m_Parser->HandlePdu(pdu, true);
                            } catch (const std::exception& e) {
                                self->Fail(e);
                                return;
                            }
                            self->Resume();
                        });
                    return;
                }
                m_Parser->HandlePdu(std::move(pdu), true, dataDigestError);
                return;
            }
        }
        if (m_Left != 0) {
            return;
        }
    }
}

void CConnection::RequestFlush() {
    if (m_FlushPosted.exchange(true)) {
        return;
    }
    // Posted even from the loop itself: whoever queues an answer may hold locks that the
    // send path's callbacks take; the flush runs right after the current handler.
    m_Loop->Post([weak = weak_from_this()] {
        if (const auto self = weak.lock()) {
            self->m_FlushPosted = false;
            self->Flush();
        }
    });
}

void CConnection::Flush() {
    if (m_Writing || m_Closed) {
        return;
    }
    const std::shared_ptr<CResponseQueue>& queue = m_Parser->GetResponseQueue();
    for (;;) {
        iovec pieces[pdu::CGenericPdu::kMaxPieces];
        std::size_t total = 0;
        m_Pieces.clear();
        try {
            std::shared_ptr<pdu::CGenericPdu> pdu;
            while (!m_StopMarker && m_Batch.size() < kMaxBatch && queue->TryPop(pdu)) {
                if (!pdu) {
                    m_StopMarker = true;  // close once what came before it is written
                    break;
                }
                if (logging::IsEnabled(logging::ELevel::Trace)) {
                    IscsiLog().tr("PDU out to [" + m_ClientName + "]: " + pdu->Describe());
                }
                const CCommandsParser::SDigests digests = m_Parser->GetDigests(pdu->GetOpCode());
                const std::size_t count = pdu->Gather(pieces, total, digests.header, digests.data);
                for (std::size_t i = 0; i < count; ++i) {
                    m_Pieces.emplace_back(pieces[i].iov_base, pieces[i].iov_len);
                }
                m_Batch.push_back(std::move(pdu));
            }
        } catch (const std::exception& e) {
            m_Batch.clear();
            Fail(e);
            return;
        }
        if (m_Batch.empty()) {
            break;
        }
        // What the socket takes now leaves at once; the rest when it is writable.
        boost::system::error_code error;
        const std::size_t written = m_Socket.write_some(m_Pieces, error);
        if (error && error != boost::asio::error::would_block &&
            error != boost::asio::error::try_again) {
            m_Batch.clear();
            Fail(boost::system::system_error(error, "write"));
            return;
        }
        if (!error && written == total) {
            m_Batch.clear();
            continue;
        }
        // Drop what was written from the front of the pieces.
        std::size_t skip = error ? 0 : written;
        std::vector<boost::asio::const_buffer> rest;
        for (const auto& piece : m_Pieces) {
            if (skip >= piece.size()) {
                skip -= piece.size();
                continue;
            }
            rest.emplace_back(static_cast<const char*>(piece.data()) + skip, piece.size() - skip);
            skip = 0;
        }
        m_Pieces.swap(rest);
        m_Writing = true;
        m_WritingBytes = total - (error ? 0 : written);
        boost::asio::async_write(m_Socket, m_Pieces,
                                 [self = shared_from_this()](const boost::system::error_code& e,
                                                             std::size_t) { self->OnWritten(e); });
        return;
    }
    if (m_StopMarker) {
        BeginClose();
    }
    if (m_Closing) {
        if (queue->GetQueuedBytes() == 0) {
            FinishClose();
        }
        return;
    }
    if (m_Paused && !Backlogged()) {
        Resume();
    }
}

void CConnection::Resume() {
    // Drained below the bound, or let through by the throttle: what waited is taken in, then
    // the socket is read again.
    if (m_Closing || m_Throttled || Backlogged()) {
        return;
    }
    m_Paused = false;
    std::vector<char> carry;
    carry.swap(m_Carry);
    try {
        if (!Consume(carry.data(), carry.size())) {
            return;
        }
    } catch (const std::exception& e) {
        Fail(e);
        return;
    }
    if (!m_Paused && !m_Throttled) {
        OnReadable();
    }
}

void CConnection::OnWritten(const boost::system::error_code& error) {
    m_Writing = false;
    m_WritingBytes = 0;
    m_Batch.clear();
    m_Pieces.clear();
    if (m_Closed) {
        return;
    }
    if (error) {
        Fail(boost::system::system_error(error, "write"));
        return;
    }
    Flush();
}

void CConnection::Fail(const std::exception& e) {
    if (!m_Port->HasFails()) {
        m_Port->OnFailed("Connection has failed.", e);
    }
    BeginClose();
}

void CConnection::BeginClose() {
    if (m_Closing) {
        return;
    }
    m_Closing = true;
    // Nothing more is read; what was queued before the end is still written, for a while.
    boost::system::error_code ignored;
    m_Socket.shutdown(boost::asio::socket_base::shutdown_receive, ignored);
    m_DrainTimer.expires_after(std::chrono::milliseconds(kDrainMs));
    m_DrainTimer.async_wait([weak = weak_from_this()](const boost::system::error_code& error) {
        if (const auto self = weak.lock(); self && !error) {
            self->FinishClose();
        }
    });
    if (!m_Writing) {
        Flush();
    }
}

void CConnection::FinishClose() {
    if (m_Closed) {
        return;
    }
    m_Closed = true;
    m_DrainTimer.cancel();
    m_ThrottleTimer.cancel();
    boost::system::error_code ignored;
    m_Socket.shutdown(boost::asio::socket_base::shutdown_both, ignored);
    m_Socket.close(ignored);
    if (!m_Port->IsSignaled()) {
        m_Port->Signal();
    }
    m_Parser->OnClosed();  // writes waiting for data end
    LogEnd();
    m_Parser->ReleaseSession();
    m_Finished = true;
    if (m_OnFinished) {
        m_OnFinished();
    }
}

void CConnection::LogEnd() const {
    // One line per connection: the initiator closing it between two PDUs (after a Logout or
    // not) is its normal end; anything else is the failure that ended it.
    const std::string who = "Connection from " + m_Parser->Describe();
    const std::shared_ptr<const exc::exc_base_t> failure = m_Port->GetFailure();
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

}  // namespace iscsilib::target
