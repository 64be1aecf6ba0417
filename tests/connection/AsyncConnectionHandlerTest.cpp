/*
 * Runs a connection handler against one end of a socket pair while the test plays the initiator on
 * the other, and checks how the connection ends. The handler works on its own threads from
 * construction on, so results are polled with a time limit and read from the recorded log and a
 * shared counter of finish reports. The endings covered are a close between PDUs, a close inside
 * one, destruction of a running handler, and destruction while a read cannot be interrupted.
 */
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <gtest/gtest.h>
#include <mutex>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/TestInitiator.h"
#include "fakes/RecordingLogSink.h"
#include "iscsilib/connection/AsyncConnectionHandler.h"
#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/SessionsContainer.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/SocketDev.h"

namespace iscsilib::target {
namespace {

class AsyncConnectionHandlerTest : public ::testing::Test {
protected:
    AsyncConnectionHandlerTest()
        : m_Sessions(std::make_shared<CSessionsContainer>(std::make_shared<CIscsiServerCtx>())),
          m_Finished(std::make_shared<std::atomic<int>>(0)) {
        int fds[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        m_Ours = std::make_shared<io::socket_dev_t>(fds[0]);
        m_Peer = std::make_shared<io::socket_dev_t>(fds[1]);
        // Limits reads on the test's end to five seconds, so a missing answer fails the test
        // instead of hanging it.
        timeval timeout{5, 0};
        ::setsockopt(fds[1], SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof(timeout));
    }

    fakes::CRecordingLogSink m_Log;
    std::shared_ptr<CSessionsContainer> m_Sessions;
    // Reports of the handler's last thread; shared, since a thread may outlive the fixture.
    std::shared_ptr<std::atomic<int>> m_Finished;
    // Captures a copy of the shared pointer and not the fixture, so a late thread can still call
    // it after the fixture is gone.
    std::function<void()> OnFinished() const {
        return [finished = m_Finished] { ++*finished; };
    }
    std::shared_ptr<io::socket_dev_t> m_Ours;
    std::shared_ptr<io::socket_dev_t> m_Peer;
};

TEST_F(AsyncConnectionHandlerTest, AnswersOnTheSocketUntilThePeerCloses) {
    // The prefix looked for below has 15 characters, the longest name Linux allows a thread, so no
    // more of the peer's name could be matched.
    CAsyncConnectionHandler handler(m_Ours, "peer", "", m_Sessions, OnFinished());
    // Each thread names itself as it starts.
    EXPECT_TRUE(
        e2e::WaitUntil([] { return e2e::CountThreadsNamed("ISCSI client (p") == 2; }, 5000));

    pdu::CLoginRequestData login(pdu::CGenericPdu::CreateNew());
    login.GetPdu()->GetBHS()[0] |= pdu::kImmediateBit;
    // 0x80 is T, 0x04 is CSG 1 in bits 2 and 3, and 0x03 is NSG 3: together 0x87, a request to go
    // from operational negotiation straight to the full feature phase.
    login->Flags = 0x87;  // T, CSG 1, NSG 3
    login->InitiatorTaskTag = 9;
    login.GetText().AddPair("InitiatorName", "iqn.2024-01.test:host");
    login.GetText().AddPair("SessionType", "Discovery");
    login.GetPdu()->Serialize(m_Peer);
    const auto response = pdu::CGenericPdu::Unserialize(m_Peer);
    EXPECT_EQ(response->GetOpCode(), pdu::EOpCode::LoginResponse) << e2e::DescribePdu(*response);
    EXPECT_FALSE(handler.IsFinished());

    // The response has been read in full and nothing more was sent, so the stream ends exactly
    // between two PDUs.
    m_Peer->close();
    ASSERT_TRUE(e2e::WaitUntil([&] { return handler.IsFinished(); }, 5000));
    // Reported right after IsFinished turns true (so that the server, told, finds it finished).
    EXPECT_TRUE(e2e::WaitUntil([&] { return m_Finished->load() == 1; }, 5000));
    // At the trace level, one line per PDU each way.
    const auto traces = m_Log.At(logging::ELevel::Trace);
    // Searching backwards from position 0 can match only at the very start, which makes this a
    // prefix test.
    const auto count = [&traces](const std::string& start) {
        return std::count_if(traces.begin(), traces.end(), [&start](const std::string& line) {
            return line.rfind(start, 0) == 0;
        });
    };
    // The first header byte was sent with the immediate bit set, yet the trace shows the bare
    // opcode 0x03.
    EXPECT_EQ(count("PDU in from [peer]: opcode 0x03, ITT 0x00000009, CmdSN 0, AHS 0, data "), 1);
    EXPECT_EQ(count("PDU out to [peer]: opcode 0x23, ITT 0x00000009, StatSN 0, AHS 0, data "), 1);
    // The shorter prefix matches both directions, so this rules out a further PDU beyond the two
    // counted above.
    EXPECT_EQ(count("PDU "), 2);
    // The initiator leaving between two PDUs is the connection's normal end: one info line.
    EXPECT_TRUE(m_Log.At(logging::ELevel::Error).empty());
    EXPECT_TRUE(m_Log.At(logging::ELevel::Warning).empty());
    const auto info = m_Log.At(logging::ELevel::Info);
    ASSERT_FALSE(info.empty());
    // The text between start and end is the session's identification, which the test does not
    // predict, so only both ends of the line are compared.
    const std::string start =
        "Connection from [peer], initiator [iqn.2024-01.test:host], session [";
    const std::string end = "] closed by the initiator.";
    EXPECT_EQ(info.back().rfind(start, 0), 0u) << info.back();
    EXPECT_EQ(info.back().substr(info.back().size() - end.size()), end) << info.back();
}

// A stream that ends inside a PDU is a failure: one error line that says so.
TEST_F(AsyncConnectionHandlerTest, APeerLeavingInsideAPduIsOneErrorLine) {
    CAsyncConnectionHandler handler(m_Ours, "peer", "", m_Sessions, OnFinished());
    // The first byte is the login request opcode and the other 19 are zero. A PDU header takes 48
    // bytes, so after 20 the handler is still waiting for the rest when the stream ends.
    const char half[20] = {0x03};
    ASSERT_EQ(::send(m_Peer->GetNativeHandle(), half, sizeof(half), 0), 20);
    m_Peer->close();
    ASSERT_TRUE(e2e::WaitUntil([&] { return handler.IsFinished(); }, 5000));
    const auto errors = m_Log.At(logging::ELevel::Error);
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(
        errors[0].rfind("Connection from [peer] failed. Connection was closed by the peer.", 0), 0u)
        << errors[0];
}

TEST_F(AsyncConnectionHandlerTest, DestroyedWhileRunningClosesTheSocketAndReturnsAtOnce) {
    auto handler =
        std::make_unique<CAsyncConnectionHandler>(m_Ours, "peer", "", m_Sessions, OnFinished());
    const auto start = std::chrono::steady_clock::now();
    // The peer has sent nothing and stays open, so the handler has no reason to end by itself; the
    // destructor has to stop it.
    handler.reset();
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
    EXPECT_EQ(e2e::CountLogLines(m_Log, "Failed to stop async connection handler."), 0);
    // Read without polling: the destructor may return only after the last thread has reported.
    EXPECT_EQ(m_Finished->load(), 1);
    char byte;
    // A result of 0 is the end of the stream, while an open socket would time out with -1. The
    // fixture still holds m_Ours, so the handler has to close the socket explicitly; dropping its
    // reference would not be enough.
    EXPECT_EQ(::recv(m_Peer->GetNativeHandle(), &byte, 1, 0), 0) << "the socket is still open";
}

// A device whose close cannot interrupt a blocked read: the read returns only when released.
class CStuckDevice : public io::io_dev_t {
public:
    std::size_t read(void*, std::size_t) override {
        std::unique_lock<std::mutex> lock(m_Mutex);
        // The predicate covers a Release that comes before the read, whose notification would
        // otherwise be missed. The exception that follows lets the reading thread end.
        m_Released.wait(lock, [this] { return m_Release; });
        throw exc::CRuntimeExc("Released.");
    }
    std::size_t write(const void*, std::size_t) override {
        throw exc::CRuntimeExc("Not writable.");
    }
    void Release() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Release = true;
        m_Released.notify_all();
    }

private:
    std::mutex m_Mutex;
    std::condition_variable m_Released;
    bool m_Release = false;  // guarded by m_Mutex
};

TEST_F(AsyncConnectionHandlerTest, ThreadsOutlivingTheStopWaitKeepWhatTheyUse) {
    auto device = std::make_shared<CStuckDevice>();
    // Weak pointers watch the lifetimes without extending them.
    std::weak_ptr<CStuckDevice> deviceAlive = device;
    std::weak_ptr<CSessionsContainer> parserAlive = m_Sessions;  // held by the parser
    auto handler = std::make_unique<CAsyncConnectionHandler>(device, "stuck", "", m_Sessions,
                                                             OnFinished(), /*stopTimeoutMs=*/50);
    // Drops the fixture's own reference, so that from the handler's destruction on only its
    // threads can keep the container alive.
    m_Sessions.reset();
    // The read stays blocked, so the destructor gives up after the 50 ms passed above, logs that
    // once and leaves the threads running.
    handler.reset();
    EXPECT_EQ(e2e::CountLogLines(m_Log, "Failed to stop async connection handler."), 1);
    EXPECT_FALSE(deviceAlive.expired());
    EXPECT_FALSE(parserAlive.expired());
    // The finish report belongs to the last thread to end, and one is still inside read.
    EXPECT_EQ(m_Finished->load(), 0);

    // Release needs the device, so it comes before the test lets go of its reference. After that
    // the threads hold the last ones, and both objects go away only when they end.
    device->Release();
    device.reset();
    EXPECT_TRUE(
        e2e::WaitUntil([&] { return deviceAlive.expired() && parserAlive.expired(); }, 5000))
        << "the threads did not end and let go of the device and the parser";
    EXPECT_TRUE(e2e::WaitUntil([&] { return m_Finished->load() == 1; }, 5000));
}

}  // namespace
}  // namespace iscsilib::target
