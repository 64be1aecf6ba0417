#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <gtest/gtest.h>
#include <memory>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "e2e/TestInitiator.h"
#include "fakes/RecordingLogSink.h"
#include "iscsilib/connection/Connection.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/SessionsContainer.h"
#include "iscsilib/support/EventLoop.h"
#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::target {
namespace {

using e2e::Field32;
using pdu::CGenericPdu;
using pdu::EOpCode;

constexpr int kTimeoutMs = 10000;

// The wire bytes of an immediate NOP-Out ping with this tag and data; its NOP-In echoes both.
std::vector<char> Ping(unsigned int tag, const std::vector<char>& data, unsigned int cmdSn) {
    pdu::CNopOutPacket request(CGenericPdu::CreateNew());
    request.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    request->Flags = pdu::kFinalBit;
    unsigned char* bhs = request.GetPdu()->GetBHS();
    for (int i = 0; i < 4; ++i) {
        bhs[16 + i] = static_cast<unsigned char>(tag >> (24 - 8 * i));
    }
    std::memset(bhs + 20, 0xff, 4);
    request->CmdSn = cmdSn;
    if (!data.empty()) {
        request.GetPdu()->AppendData(data.data(), data.size());
    }
    auto wire = std::make_shared<io::mem_dev_t>();
    request.GetPdu()->Serialize(wire);
    return std::vector<char>(wire->GetBuf()->data(),
                             wire->GetBuf()->data() + wire->GetBuf()->size());
}

std::vector<char> Bytes(std::size_t count, unsigned int seed) {
    std::vector<char> bytes(count);
    for (std::size_t i = 0; i < count; ++i) {
        bytes[i] = static_cast<char>(seed * 31 + i * 7);
    }
    return bytes;
}

// One CConnection on a loop of its own over the accepted end of a loopback TCP connection; the
// test is the initiator at the other end, logged in to a discovery session, so that every
// NOP-Out ping comes back as a NOP-In with its tag and data.
class Connection : public ::testing::Test {
protected:
    void Open(std::size_t sendBound = CConnection::kDefaultSendBound,
              const std::function<void(int target, int peer)>& tune = nullptr) {
        const int listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        ASSERT_EQ(::listen(listener, 1), 0);
        socklen_t length = sizeof(address);
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &length);
        m_Peer = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (tune) {
            tune(-1, m_Peer);  // buffer sizes are set before the connection is made
        }
        ASSERT_EQ(::connect(m_Peer, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
        m_Target = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        ::close(listener);
        ASSERT_GE(m_Target, 0);
        if (tune) {
            tune(m_Target, -1);
        }
        m_Connection = std::make_shared<CConnection>(
            m_Loop, m_Target, "127.0.0.1:1", "127.0.0.1:2",
            std::make_shared<CSessionsContainer>(std::make_shared<CIscsiServerCtx>()),
            [this] { ++m_Finished; }, sendBound);
        m_Connection->Start();
        m_Initiator = std::make_unique<e2e::CTestInitiator>(
            std::make_shared<io::socket_dev_t>(m_Peer), kTimeoutMs);
        m_Initiator->LoginDiscovery();
    }
    void TearDown() override {
        if (m_Connection) {
            m_Connection->Close("The test ended.");
            EXPECT_TRUE(e2e::WaitUntil([this] { return m_Connection->IsFinished(); }, kTimeoutMs));
        }
        m_Loop->Stop();
        m_Connection.reset();
    }
    // Bytes that arrived at the target's socket and that the connection has not read yet.
    int Unread() const {
        int count = 0;
        return ::ioctl(m_Target, FIONREAD, &count) == 0 ? count : -1;
    }
    void SendRaw(const char* bytes, std::size_t count) { m_Initiator->SendBytes(bytes, count); }
    // The next PDU must be the NOP-In of this ping.
    void ExpectEcho(unsigned int tag, const std::vector<char>& data) {
        const auto answer = m_Initiator->Receive();
        ASSERT_EQ(answer->GetOpCode(), EOpCode::NopIn) << e2e::DescribePdu(*answer);
        EXPECT_EQ(Field32(*answer, 16), tag);
        EXPECT_EQ(std::vector<char>(answer->GetData(), answer->GetData() + answer->GetDataLength()),
                  data);
    }

    fakes::CRecordingLogSink m_Log;
    std::shared_ptr<synch::event_loop_t> m_Loop =
        std::make_shared<synch::event_loop_t>("test loop");
    int m_Target = -1;  // the connection's; it closes it
    int m_Peer = -1;    // the initiator's
    std::atomic<int> m_Finished{0};
    std::shared_ptr<CConnection> m_Connection;
    std::unique_ptr<e2e::CTestInitiator> m_Initiator;
};

// PDUs cut at every byte by the reads that bring them, and several in one read: a ping without
// data, pings whose data needs padding, and one long enough to be read straight into its
// place, each cut in two at every byte (the long one at the boundaries of its stages) once the
// connection has taken in the first part.
TEST_F(Connection, PdusArriveWholeHoweverTheReadsCutThem) {
    Open();
    const std::vector<std::vector<char>> data = {{}, Bytes(1, 1), Bytes(6, 2), Bytes(8, 3)};
    std::vector<char> small;
    for (std::size_t i = 0; i < data.size(); ++i) {
        const std::vector<char> ping =
            Ping(static_cast<unsigned int>(0x100 + i), data[i], m_Initiator->GetCmdSn());
        small.insert(small.end(), ping.begin(), ping.end());
    }
    const std::vector<char> longData = Bytes(40000, 4);
    const std::vector<char> longPing = Ping(0x200, longData, m_Initiator->GetCmdSn());
    const std::size_t bhs = CGenericPdu::kBhsSize;
    struct SCase {
        const std::vector<char>* wire;
        std::size_t cut;
    };
    std::vector<SCase> cases;
    for (std::size_t cut = 0; cut < small.size(); ++cut) {
        cases.push_back({&small, cut});
    }
    for (const std::size_t cut : {std::size_t{1}, bhs - 1, bhs, bhs + 1, bhs + 8191, bhs + 16384,
                                  bhs + 30000, longPing.size() - 1}) {
        cases.push_back({&longPing, cut});
    }
    for (const SCase& row : cases) {
        SCOPED_TRACE((row.wire == &small ? "small pings cut at " : "long ping cut at ") +
                     std::to_string(row.cut));
        if (row.cut != 0) {
            SendRaw(row.wire->data(), row.cut);
            ASSERT_TRUE(e2e::WaitUntil([this] { return Unread() == 0; }, kTimeoutMs));
        }
        SendRaw(row.wire->data() + row.cut, row.wire->size() - row.cut);
        if (row.wire == &small) {
            for (std::size_t i = 0; i < data.size(); ++i) {
                ExpectEcho(static_cast<unsigned int>(0x100 + i), data[i]);
            }
        } else {
            ExpectEcho(0x200, longData);
        }
    }
}

// The send bound: an initiator that sends pings and reads none of their answers finds the
// connection reading nothing more once the answers not sent exceed the bound (its bytes pile
// up unread in the socket); once it reads, every answer comes, in order, and the connection
// reads again.
class ConnectionBackPressure : public Connection {
protected:
    static constexpr std::size_t kBound = 32 * 1024;
    static constexpr unsigned int kPings = 256;
    static constexpr std::size_t kData = 8192;

    void Saturate() {
        Open(kBound, [](int target, int peer) {
            // Small fixed buffers, so that what the sockets hold stays far below what is sent.
            const int size = 32 * 1024;
            if (target >= 0) {
                ::setsockopt(target, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
                ::setsockopt(target, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            }
            if (peer >= 0) {
                ::setsockopt(peer, SOL_SOCKET, SO_SNDBUF, &size, sizeof(size));
                ::setsockopt(peer, SOL_SOCKET, SO_RCVBUF, &size, sizeof(size));
            }
        });
        m_Data = Bytes(kData, 9);
        for (unsigned int i = 0; i < kPings; ++i) {
            const std::vector<char> ping = Ping(i + 1, m_Data, m_Initiator->GetCmdSn());
            m_Wire.insert(m_Wire.end(), ping.begin(), ping.end());
        }
        m_Writer = std::thread([this] {
            // Never blocked inside send, so that the test can stop it and then close the
            // socket with a reset.
            std::size_t sent = 0;
            while (sent < m_Wire.size() && !m_StopWriter) {
                pollfd writable{m_Peer, POLLOUT, 0};
                if (::poll(&writable, 1, 20) <= 0) {
                    continue;
                }
                const ssize_t n = ::send(m_Peer, m_Wire.data() + sent, m_Wire.size() - sent,
                                         MSG_NOSIGNAL | MSG_DONTWAIT);
                if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
                    continue;
                }
                if (n <= 0) {
                    break;  // the connection ended
                }
                sent += static_cast<std::size_t>(n);
            }
            m_Sent = sent;
            m_WriterDone = true;
        });
        // The connection stops reading: the pings pile up in its socket while the writer
        // cannot send them all.
        EXPECT_TRUE(
            e2e::WaitUntil([this] { return Unread() >= 16 * 1024 && !m_WriterDone; }, kTimeoutMs))
            << Unread() << " bytes unread";
        // And stays stopped: the answers waiting to be sent stay near the bound (they would
        // grow to megabytes with the reading going on) and the writer cannot finish.
        const auto queued = [this] {
            return m_Connection->GetParser().GetResponseQueue()->GetQueuedBytes();
        };
        EXPECT_FALSE(e2e::WaitUntil([&] { return m_WriterDone || queued() > 4 * kBound; }, 500))
            << queued() << " bytes queued";
    }
    void TearDown() override {
        StopWriter();
        Connection::TearDown();
    }

    void StopWriter() {
        m_StopWriter = true;
        if (m_Writer.joinable()) {
            m_Writer.join();
        }
        m_StopWriter = false;
    }

    std::vector<char> m_Data;
    std::vector<char> m_Wire;
    std::thread m_Writer;
    std::atomic<bool> m_StopWriter{false};
    std::atomic<bool> m_WriterDone{false};
    std::atomic<std::size_t> m_Sent{0};
};

TEST_F(ConnectionBackPressure, ReadsStopAtTheSendBoundUntilTheAnswersDrain) {
    Saturate();
    for (unsigned int i = 0; i < kPings; ++i) {
        ExpectEcho(i + 1, m_Data);
        if (HasFatalFailure()) {
            return;
        }
    }
    m_Writer.join();
    EXPECT_EQ(m_Sent.load(), m_Wire.size());
}

// A connection closed while a write is pending: the answers queued before the close still
// leave, in order, for an initiator that reads them, and the connection ends once they are out;
// for one that never reads, it ends when the time a close gives them has run out. Either way
// it ends once.
TEST_F(ConnectionBackPressure, CloseWhileAWriteIsPendingEndsOnce) {
    struct SCase {
        const char* name;
        bool peerReads;
    };
    const SCase cases[] = {{"the initiator reads what was queued", true},
                           {"the initiator never reads", false}};
    for (const SCase& row : cases) {
        SCOPED_TRACE(row.name);
        Saturate();
        const auto start = std::chrono::steady_clock::now();
        m_Connection->Close("Closed by the test.");
        if (row.peerReads) {
            unsigned int next = 1;
            try {
                for (;;) {
                    const auto answer = m_Initiator->Receive();
                    ASSERT_EQ(answer->GetOpCode(), EOpCode::NopIn) << e2e::DescribePdu(*answer);
                    ASSERT_EQ(Field32(*answer, 16), next);
                    ASSERT_EQ(answer->GetDataLength(), kData);
                    ++next;
                }
            } catch (const std::exception&) {
                // the end of the stream, once the queued answers are in
            }
            EXPECT_GT(next, 1u);
        }
        EXPECT_TRUE(e2e::WaitUntil([this] { return m_Connection->IsFinished(); },
                                   CConnection::kDrainMs + kTimeoutMs));
        const auto took = std::chrono::steady_clock::now() - start;
        if (row.peerReads) {
            EXPECT_LT(took, std::chrono::milliseconds(CConnection::kDrainMs));
        }
        EXPECT_EQ(m_Finished.load(), 1);
        StopWriter();
        m_Initiator.reset();
        m_Connection.reset();
        m_Wire.clear();
        m_WriterDone = false;
        m_Sent = 0;
        m_Finished = 0;
    }
}

}  // namespace
}  // namespace iscsilib::target
