// CConnection: one accepted TCP connection, served on one event loop: a non-blocking socket,
// an incremental PDU receiver and a gathered sender over the connection's CCommandsParser. No
// thread is the connection's own. The server creates it (Start), watches it from its own thread
// through the thread-safe calls below, and releases it once IsFinished().
//
// Receive: whatever the socket has is read and cut into PDUs by a small state machine (header,
// additional header segments, header digest, data segment, padding, data digest; the digests
// take no bytes until they are negotiated). A Data-Out's data segment goes straight into its
// write's buffer. Send: an answer queued on an idle connection is written from its loop at once
// without blocking; what the socket does not take waits for it to be writable, and everything
// queued meanwhile leaves in one gathered write. While more than the send bound of bytes waits
// to be sent, the connection reads nothing (nor any PDU already read into its buffer): TCP then
// holds the initiator back, NOP-Outs, immediate commands and Text included.
// The connection ends on its loop: reading stops, what was queued is written (for at most
// kDrainMs), the socket closes, writes waiting for data end, and the session is let go.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "iscsilib/connection/CommandsParser.h"
#include "iscsilib/pdu/Crc32c.h"
#include "iscsilib/support/EventLoop.h"
#include "iscsilib/support/FailurePort.h"

namespace iscsilib::target {

class CConnection : public std::enable_shared_from_this<CConnection> {
public:
    static constexpr std::size_t kDefaultSendBound = 4u << 20;
    // How long a connection that ends may still write what was queued before it.
    static constexpr long kDrainMs = 5000;

    // fd: the accepted socket, which the connection owns from now on. clientName is the peer's
    // endpoint, which access lists check; localAddress is the connection's own endpoint, which
    // SendTargets reports. onFinished, when given, is called once, on the loop, as the
    // connection finishes.
    CConnection(std::shared_ptr<synch::event_loop_t> loop,
                int fd,
                const std::string& clientName,
                const std::string& localAddress,
                std::shared_ptr<IConnectionSessions> sessions,
                std::function<void()> onFinished = nullptr,
                std::size_t sendBound = kDefaultSendBound);
    ~CConnection();
    CConnection(const CConnection&) = delete;
    CConnection& operator=(const CConnection&) = delete;

    // Begins serving, on the loop.
    void Start();
    // Any thread: true once the socket has closed and the session has been let go.
    bool IsFinished() const { return m_Finished.load(); }
    // For the server's limits, from its thread.
    const CCommandsParser& GetParser() const { return *m_Parser; }
    CCommandsParser& GetParser() { return *m_Parser; }
    const std::string& GetClientName() const { return m_ClientName; }
    // Any thread: ends the connection.
    void Close(const std::string& reason);

private:
    // Where the receiver puts the next bytes.
    enum class EStage { Header, Ahs, HeaderDigest, Data, Padding, DataDigest };

    // Receive.
    void WaitReadable();
    void OnReadable();
    // Cuts what was read into PDUs; false when the send bound stopped it (the rest is kept).
    bool Consume(const char* bytes, std::size_t count);
    // The current stage is complete: dispatches a complete PDU, sets up the next stage.
    void StageDone();
    void BeginStage(EStage stage, char* dest, std::size_t length);
    bool Backlogged() const;
    // Takes in what waited and reads again, unless something still holds the receiver.
    void Resume();

    // Send.
    void RequestFlush();
    void Flush();
    void OnWritten(const boost::system::error_code& error);

    // End.
    void Fail(const std::exception& e);
    void BeginClose();
    void FinishClose();
    void LogEnd() const;

    // The server owns its loops and stops each before its connections go; handlers queued on
    // a loop hold the connection, never the reverse.
    synch::event_loop_t* const m_Loop;
    boost::asio::ip::tcp::socket m_Socket;
    const std::string m_ClientName;
    const std::shared_ptr<CCommandsParser> m_Parser;
    const std::shared_ptr<synch::failure_port_t> m_Port;
    const std::size_t m_SendBound;
    std::function<void()> m_OnFinished;
    std::unique_ptr<synch::trigger_sink_registration_t> m_PortSink;
    boost::asio::steady_timer m_DrainTimer;
    boost::asio::steady_timer m_ThrottleTimer;  // a CHAP response held by the login throttle
    std::atomic<bool> m_Finished{false};
    std::atomic<bool> m_FlushPosted{false};

    // Everything below belongs to the loop.
    bool m_ReadWaiting = false;  // a wait for readability is pending
    bool m_Paused = false;       // the send bound stopped the receiver
    bool m_Throttled = false;    // a CHAP response is held: nothing more is taken in
    bool m_Closing = false;      // no more reading; writing what was queued
    bool m_Closed = false;
    std::vector<char> m_Carry;  // read but not cut into PDUs yet (the receiver was paused)
    EStage m_Stage = EStage::Header;
    char* m_Dest = nullptr;  // null: the stage's bytes are dropped
    std::size_t m_Left = 0;  // bytes the stage still needs
    std::size_t m_StageFilled = 0;
    unsigned char m_Header[pdu::CGenericPdu::kBhsSize];
    std::shared_ptr<pdu::CGenericPdu> m_Pdu;  // being received
    bool m_IsDataOut = false;
    bool m_LongSegment = false;  // the data segment being received, or the last one, is long
    CScsiDataChannel::SDataOut m_DataOut;
    CCommandsParser::SDigests m_Digests;  // of the PDU being received
    unsigned char m_Digest[pdu::CCrc32c::kSize] = {};
    pdu::CCrc32c m_DataCrc;  // of the data segment being received, with its padding

    bool m_Writing = false;  // a gathered write is pending
    bool m_StopMarker = false;
    std::vector<std::shared_ptr<pdu::CGenericPdu>> m_Batch;  // alive until written
    std::vector<boost::asio::const_buffer> m_Pieces;
    std::size_t m_WritingBytes = 0;
};

}  // namespace iscsilib::target
