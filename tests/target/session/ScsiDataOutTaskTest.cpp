/*
 * Checks how the data of a SCSI write is gathered: a task takes immediate data and Data-Out PDUs,
 * asks for what is missing by putting R2Ts on the response queue, and blocks a session thread
 * until the write is complete. The test thread plays the initiator, popping R2Ts and pushing
 * Data-Outs into a channel that finds the task by its tag. A registration ties task to channel, so
 * it has to exist before data is pushed. Failing or closing the completion port, or terminating
 * the queue, ends the wait with an error.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/pdu/Headers.h>
#include <iscsilib/support/CompletionPort.h>
#include <iscsilib/support/RuntimeExc.h>
#include <iscsilib/target/common/StatSnCounter.h>
#include <iscsilib/target/common/TargetTransferTagAllocator.h>
#include <iscsilib/target/session/CmdSnCounter.h>
#include <iscsilib/target/session/ResponseQueue.h>
#include <iscsilib/target/session/ScsiDataChannel.h>
#include <iscsilib/target/session/ScsiDataOutTask.h>
#include <iscsilib/target/session/ScsiDataOutTaskRegistration.h>

#include "fakes/PortWatchdog.h"
#include "fakes/ScsiPduFactory.h"

namespace iscsilib::target {
namespace {

using fakes::MakeDataOut;
using fakes::Payload;

// Shown as 4660 in error texts, which print the tag in decimal.
constexpr unsigned int kTag = 0x1234;

struct SDataOut {
    unsigned int offset;
    unsigned int length;
    bool final;
};

struct SExchange {
    unsigned int r2tSn;
    unsigned int offset;
    unsigned int length;
    std::vector<SDataOut> answer;  // the Data-Outs the initiator sends for this R2T
};

struct SWriteCase {
    const char* name;
    unsigned int expectedLength;
    // The F bit of the command itself. When true, no unsolicited Data-Outs follow and R2Ts may
    // start at once; when false, a Data-Out with F has to arrive first.
    bool commandFinal;
    unsigned int immediate;
    std::vector<SDataOut> unsolicited;  // sent before any R2T
    std::vector<SExchange> exchanges;   // the R2Ts expected, in order, and their answers
};

// Cuts a range into Data-Outs of at most piece bytes, with F on the last one. Split(0, 10, 4)
// gives 4 bytes at 0, 4 at 4 and 2 at 8. A length of 0 gives no PDUs, and piece must not be 0, or
// the loop would not advance.
std::vector<SDataOut> Split(unsigned int offset, unsigned int length, unsigned int piece) {
    std::vector<SDataOut> pieces;
    for (unsigned int at = offset; at < offset + length; at += piece) {
        const unsigned int size = std::min(piece, offset + length - at);
        pieces.push_back({at, size, at + size == offset + length});
    }
    return pieces;
}

// An R2T asks for the smaller of 65536 and what is missing. With 100000 bytes expected and 3000
// received, the first asks for 65536 at 3000 and the second for the remaining 31464 at 68536. F
// ends the answer to an R2T even when it is short, and the wait needs F even when all bytes are
// in, as the last row and the one with length 0 show.
std::vector<SWriteCase> WriteCases() {
    return {
        {"immediate data covers everything", 1000, true, 1000, {}, {}},
        {"expected length 0", 0, true, 0, {}, {}},
        {"expected length 0, F only in a Data-Out", 0, false, 0, {{0, 0, true}}, {}},
        {"no immediate data", 100, true, 0, {}, {{0, 0, 100, {{0, 100, true}}}}},
        {"immediate data, then three R2Ts",
         3 * 65536 + 100,
         true,
         65536,
         {},
         {{0, 65536, 65536, {{65536, 65536, true}}},
          {1, 2 * 65536, 65536, {{2 * 65536, 65536, true}}},
          {2, 3 * 65536, 100, {{3 * 65536, 100, true}}}}},
        {"unsolicited Data-Out completes the write", 8192, false, 4096, {{4096, 4096, true}}, {}},
        {"unsolicited Data-Outs, then R2Ts for the rest",
         100000,
         false,
         1000,
         {{1000, 1000, false}, {2000, 1000, true}},
         {{0, 3000, 65536, {{3000, 65536, true}}}, {1, 68536, 31464, {{68536, 31464, true}}}}},
        {"short answers ask again from where the data stopped",
         2 * 65536,
         true,
         0,
         {},
         {{0, 0, 65536, {{0, 4096, true}}},
          {1, 4096, 65536, {{4096, 65536, true}}},
          {2, 69632, 61440, {{69632, 61440, true}}}}},
        {"one R2T answered by many Data-Outs",
         65536,
         true,
         0,
         {},
         {{0, 0, 65536, Split(0, 65536, 4096)}}},
        {"all data arrives before the F bit",
         100,
         true,
         0,
         {},
         {{0, 0, 100, {{0, 100, false}, {100, 0, true}}}}},
    };
}

class ScsiDataOutTask : public ::testing::Test {
protected:
    // Declared ahead of the queue and the watchdog, whose initializers use it.
    std::shared_ptr<synch::completion_port_t> m_Port = std::make_shared<synch::completion_port_t>();
    std::shared_ptr<CStatSnCounter> m_StatSn = std::make_shared<CStatSnCounter>(0);
    std::shared_ptr<CResponseQueue> m_Queue = std::make_shared<CResponseQueue>(m_StatSn, m_Port);
    // Gives the window 10 to 11 that the R2Ts are expected to carry.
    std::shared_ptr<CCmdSnCounter> m_Window = std::make_shared<CCmdSnCounter>(10, 1);
    std::shared_ptr<CTargetTransferTagAllocator> m_Tags =
        std::make_shared<CTargetTransferTagAllocator>();
    std::shared_ptr<CScsiDataChannel> m_Channel = std::make_shared<CScsiDataChannel>();
    fakes::CPortWatchdog m_Watchdog{m_Port};

    // Builds a task and, unless immediate is 0, hands it the first bytes of the pattern that the
    // finished write is compared with.
    std::shared_ptr<CScsiDataOutTask> MakeTask(bool final,
                                               unsigned int expectedLength,
                                               unsigned int immediate) {
        auto task = std::make_shared<CScsiDataOutTask>(final, expectedLength, kTag);
        if (immediate != 0) {
            const std::vector<char> bytes = Payload(0, immediate);
            task->PushImmediateData(bytes.data(), bytes.size());
        }
        return task;
    }
    // True when the outgoing queue holds nothing: a stop marker pushed now comes out first.
    bool NothingQueued() {
        // When the queue was empty the pop also takes the marker away, so the check can be
        // repeated. If a PDU was waiting, that PDU is lost and the marker stays behind.
        m_Queue->Push(nullptr);
        return m_Queue->WaitPop() == nullptr;
    }
};

// Runs the session thread's wait on its own thread; a test that ends early fails the port so
// that the thread comes back before it is joined.
class CSessionThread {
public:
    CSessionThread(std::shared_ptr<synch::completion_port_t> port, std::function<void()> work)
        : m_Port(std::move(port)), m_Thread([this, work = std::move(work)] {
              // An exception that left the thread function would end the whole process, so its
              // text is kept for Join instead.
              try {
                  work();
              } catch (const std::exception& e) {
                  m_Error = e.what();
              }
              // Set after an error too, so Done means that the work is over, not that it
              // succeeded.
              m_Done = true;
          }) {}
    // Destroying a std::thread that is still joinable ends the process. The port has to fail
    // before the join, or the join could wait forever on a thread that is itself waiting. After
    // Join there is nothing left to do.
    ~CSessionThread() {
        if (m_Thread.joinable()) {
            m_Port->OnFailed("Test ended.", exc::CRuntimeExc("Test ended early."));
            m_Thread.join();
        }
    }
    // The error of the work, empty when it returned.
    std::string Join() {
        // May be called once, as a second join would throw. m_Error is a plain string and can be
        // read here because the join puts the thread's writes before this read.
        m_Thread.join();
        return m_Error;
    }
    bool Done() const { return m_Done; }

private:
    std::shared_ptr<synch::completion_port_t> m_Port;
    std::string m_Error;
    std::atomic<bool> m_Done{false};
    // Declared last so that m_Error and m_Done exist before the thread starts and may write to
    // them.
    std::thread m_Thread;
};

// Plays each row from both sides: the session thread waits for the data while this thread sends
// Data-Outs and checks every R2T. At the end the bytes, the tags used and the status counter are
// compared.
TEST_F(ScsiDataOutTask, AsksForMissingDataOneR2tAtATime) {
    for (const SWriteCase& row : WriteCases()) {
        SCOPED_TRACE(row.name);
        // A new allocator per row makes the first tag 1 again, which the R2T check and the tag
        // probe at the end rely on.
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = MakeTask(row.commandFinal, row.expectedLength, row.immediate);
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        // Declared after the task and the registration, so on an early return it is destroyed
        // first and its thread is joined while both still exist.
        CSessionThread session(m_Port,
                               [&] { task->WaitAllDataReceived(m_Tags, m_Queue, m_Window); });

        // Before the Data-Out that carries F, nothing more may be asked for and the session
        // thread must still be waiting.
        auto send = [&](const std::vector<SDataOut>& batch) {
            for (std::size_t i = 0; i < batch.size(); ++i) {
                if (i + 1 == batch.size()) {
                    // Gives the session thread time to do something wrong, such as asking too
                    // early. Too short a pause could miss such an error but not report a false
                    // one. Each batch in the table ends with the PDU that carries F, so the check
                    // falls just before it.
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    EXPECT_TRUE(NothingQueued());
                    EXPECT_FALSE(session.Done());
                }
                m_Channel->PushDataOutPacket(
                    MakeDataOut(kTag, batch[i].offset, batch[i].length, batch[i].final));
            }
        };
        send(row.unsolicited);
        for (const SExchange& exchange : row.exchanges) {
            // Blocks until the session thread has queued its next R2T.
            const auto pdu = m_Queue->WaitPop();
            ASSERT_NE(pdu, nullptr);
            // Checked first because the cast below is valid only for an R2T header.
            ASSERT_EQ(pdu->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
            const auto& r2t = *reinterpret_cast<const pdu::SReadyToTransferHeader*>(pdu->GetBHS());
            EXPECT_EQ(static_cast<int>(r2t.Flags), pdu::kFinalBit);
            EXPECT_EQ(r2t.InitiatorTaskTag, kTag);
            EXPECT_EQ(r2t.TargetTransferTag, 1u);  // one tag for all R2Ts of the write
            EXPECT_EQ(r2t.R2tSn, exchange.r2tSn);
            EXPECT_EQ(r2t.BufferOffset, exchange.offset);
            EXPECT_EQ(r2t.DesiredDataTransferLength, exchange.length);
            // An R2T does not use up a status number: a write with three of them still shows 0 in
            // each, and the counter is 0 at the end.
            EXPECT_EQ(r2t.StatSn, 0u);
            EXPECT_EQ(r2t.ExpCmdSn, 10u);
            EXPECT_EQ(r2t.MaxCmdSn, 11u);
            send(exchange.answer);
        }
        // Once the thread has ended, the task can be examined without racing it.
        EXPECT_EQ(session.Join(), "");
        EXPECT_TRUE(NothingQueued());
        EXPECT_TRUE(task->AllDataReceived());
        const auto data = task->GetOutData();
        ASSERT_EQ(data->size(), row.expectedLength);
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) ==
                    Payload(0, row.expectedLength));
        // A write that needed no R2T took no tag.
        EXPECT_EQ(m_Tags->AllocNewTag(), row.exchanges.empty() ? 1u : 2u);
        EXPECT_EQ(m_StatSn->Get(), 0u);
    }
}

// Each task starts with 512 bytes of immediate data, so the next valid offset is 512. The offsets
// 0 and 1024 miss it on either side; at 512, 1024 bytes would end at 1536 with 1024 expected, and
// 1 byte would end at 513 with 512 expected.
TEST_F(ScsiDataOutTask, RefusedDataOutLeavesTheTaskUnchanged) {
    struct SRefusal {
        const char* name;
        unsigned int expectedLength;
        unsigned int tag;
        SDataOut pdu;
        std::string message;
    };
    const std::string overrun = "runs past the expected data transfer length";
    const SRefusal rows[] = {
        {"offset behind the data", 1024, kTag, {0, 100, true}, "Invalid buffer offset."},
        {"offset ahead of the data", 1024, kTag, {1024, 100, true}, "Invalid buffer offset."},
        {"unknown tag", 1024, 7, {512, 100, true}, "Invalid initiator task tag [7]."},
        {"data past the expected length",
         1024,
         kTag,
         {512, 1024, true},
         "Data-Out of [1024] bytes at offset [512] runs past the expected data transfer length "
         "[1024]."},
        {"data after the write is complete",
         512,
         kTag,
         {512, 1, true},
         "Data-Out of [1] bytes at offset [512] runs past the expected data transfer length "
         "[512]."},
    };
    for (const SRefusal& row : rows) {
        SCOPED_TRACE(row.name);
        auto task = MakeTask(false, row.expectedLength, 512);
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        // The channel passes the task's error on to the caller, so a bad offset and an unknown tag
        // are caught in the same place.
        try {
            m_Channel->PushDataOutPacket(
                MakeDataOut(row.tag, row.pdu.offset, row.pdu.length, row.pdu.final));
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(e.what(), row.message);
        }
        const auto data = task->GetOutData();
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) == Payload(0, 512));
        // The row that expects 512 bytes was already complete from its immediate data, and the
        // refused PDU must not change that either.
        EXPECT_EQ(task->AllDataReceived(), row.expectedLength == 512);
        // The refused PDU's F bit was not taken: a closed connection ends the wait with an error.
        auto closed = std::make_shared<synch::completion_port_t>();
        // Signalled before the wait starts, so a task without its final flag raises at once
        // instead of blocking the test.
        closed->Signal();
        EXPECT_THROW(task->WaitFinalFlag(closed), exc::CRuntimeExc);
    }
}

TEST_F(ScsiDataOutTask, BufferGrowsOnlyWithTheDataReceived) {
    // A 48-byte command may announce 4 GiB; nothing of it is allocated before it arrives.
    auto task = MakeTask(false, 0xffffffff, 0);
    EXPECT_EQ(task->GetOutData()->size(), 0u);
    task->PushDataOutPacket(MakeDataOut(kTag, 0, 4096, false));
    EXPECT_EQ(task->GetOutData()->size(), 4096u);
    EXPECT_FALSE(task->AllDataReceived());

    auto small = std::make_shared<CScsiDataOutTask>(true, 100, kTag);
    // One byte too many for a write of 100. The whole block is refused, so the buffer stays empty
    // and does not keep the first 100 bytes.
    const std::vector<char> bytes = Payload(0, 101);
    try {
        small->PushImmediateData(bytes.data(), bytes.size());
        FAIL() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(
            e.what(),
            "Immediate data of [101] bytes exceeds the expected data transfer length [100].");
    }
    EXPECT_EQ(small->GetOutData()->size(), 0u);
}

// Covers both places where a write can block, waiting for unsolicited data and waiting for the
// answer to an R2T, and checks which error text reaches the session thread. A port closed without
// a failure has no text of its own, so the task supplies one with its tag.
TEST_F(ScsiDataOutTask, WaitEndsWhenTheConnectionFails) {
    enum class EEnd { FailPort, TerminateQueue, SignalPort, FailedBefore };
    struct SEndCase {
        const char* name;
        bool waitsForR2tAnswer;
        EEnd how;
        std::string message;
    };
    const SEndCase rows[] = {
        {"port fails while unsolicited data is awaited", false, EEnd::FailPort,
         "Connection reset."},
        {"queue terminated while an R2T is answered", true, EEnd::TerminateQueue,
         "Session failed."},
        {"port closed without a failure", false, EEnd::SignalPort,
         "Connection closed while task [4660] waited for write data."},
        {"port failed before the wait", false, EEnd::FailedBefore, "Connection reset."},
    };
    for (const SEndCase& row : rows) {
        SCOPED_TRACE(row.name);
        // Each row needs its own port and queue, because a failure stays on the port, as the last
        // row shows by failing it before the wait begins.
        auto port = std::make_shared<synch::completion_port_t>();
        auto queue = std::make_shared<CResponseQueue>(m_StatSn, port);
        fakes::CPortWatchdog watchdog(port, std::chrono::seconds(5));
        // The F bit of the command picks the place: with it set an R2T goes out at once, without
        // it the task waits for unsolicited data.
        auto task = MakeTask(row.waitsForR2tAnswer, 1000, 0);
        if (row.how == EEnd::FailedBefore) {
            port->OnFailed("Receive failed.", exc::CRuntimeExc("Connection reset."));
        }
        const auto start = std::chrono::steady_clock::now();
        CSessionThread session(port, [&] { task->WaitAllDataReceived(m_Tags, queue, m_Window); });
        // Taking the R2T off the queue first makes sure the task has got past sending it when the
        // queue is terminated.
        if (row.waitsForR2tAnswer) {
            const auto r2t = queue->WaitPop();
            ASSERT_NE(r2t, nullptr);
            EXPECT_EQ(r2t->GetOpCode(), pdu::EOpCode::ReadyToTransfer);
        }
        exc::CRuntimeExc sessionError("Session failed.");
        switch (row.how) {
            case EEnd::FailPort:
                port->OnFailed("Receive failed.", exc::CRuntimeExc("Connection reset."));
                break;
            case EEnd::TerminateQueue:
                queue->Terminate(sessionError);
                break;
            case EEnd::SignalPort:
                port->Signal();
                break;
            case EEnd::FailedBefore:
                break;
        }
        EXPECT_EQ(session.Join(), row.message);
        // Stays below the five seconds given to the watchdog, so a wait that ended only through
        // the watchdog would not pass.
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
        EXPECT_FALSE(task->AllDataReceived());
    }
}

// Inside the block the tag leads to the task; after it the same tag is unknown. The task itself
// lives on with its 100 bytes, because the test still holds it.
TEST(ScsiDataOutTaskRegistration, KeepsTheTaskInTheChannelForItsLifetime) {
    auto channel = std::make_shared<CScsiDataChannel>();
    auto task = std::make_shared<CScsiDataOutTask>(false, 1000, 5);
    {
        CScsiDataOutTaskRegistration registration(channel, task);
        // A null task is accepted for a command that carries no write data, and lookup through it
        // gives null. It shares the channel with the real registration without disturbing it.
        CScsiDataOutTaskRegistration notAWrite(channel, nullptr);
        EXPECT_EQ(registration.FindTask(), task);
        EXPECT_EQ(notAWrite.FindTask(), nullptr);
        channel->PushDataOutPacket(MakeDataOut(5, 0, 100, false));
    }
    EXPECT_EQ(task->GetOutData()->size(), 100u);
    try {
        // The offset 100 is the one the task would expect next, so the missing registration is the
        // sole reason for the refusal.
        channel->PushDataOutPacket(MakeDataOut(5, 100, 100, false));
        FAIL() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Invalid initiator task tag [5].");
    }
}

TEST(ScsiDataOutTaskRegistration, NewerTaskUnderTheSameTagTakesTheData) {
    auto channel = std::make_shared<CScsiDataChannel>();
    auto older = std::make_shared<CScsiDataOutTask>(false, 1000, 5);
    auto newer = std::make_shared<CScsiDataOutTask>(false, 1000, 5);
    // Held by pointer so that it can be ended before the newer registration, against the usual
    // reverse order of destruction.
    auto olderRegistration = std::make_unique<CScsiDataOutTaskRegistration>(channel, older);
    CScsiDataOutTaskRegistration newerRegistration(channel, newer);
    // Both tasks would accept offset 0, so the buffer sizes below show which of them the channel
    // chose.
    channel->PushDataOutPacket(MakeDataOut(5, 0, 100, false));
    EXPECT_EQ(older->GetOutData()->size(), 0u);
    EXPECT_EQ(newer->GetOutData()->size(), 100u);
    // The tag's entry goes with the first of the two commands to end.
    olderRegistration.reset();
    // The newer registration still exists here, but its data is refused because the tag no longer
    // leads to a task.
    EXPECT_THROW(channel->PushDataOutPacket(MakeDataOut(5, 100, 100, false)), exc::CRuntimeExc);
}

}  // namespace
}  // namespace iscsilib::target
