#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/connection/ResponseQueue.h>
#include <iscsilib/connection/ScsiDataChannel.h>
#include <iscsilib/connection/ScsiDataOutTask.h>
#include <iscsilib/connection/StatSnCounter.h>
#include <iscsilib/connection/TargetTransferTagAllocator.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/session/CmdSnCounter.h>
#include <iscsilib/session/ScsiDataOutTaskRegistration.h>
#include <iscsilib/support/FailurePort.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/PortWatchdog.h"
#include "fakes/ScsiPduFactory.h"

namespace iscsilib::target {
namespace {

using fakes::MakeDataOut;
using fakes::Payload;

constexpr unsigned int kTag = 0x1234;

constexpr unsigned int kBurst = 65536;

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
    unsigned int immediate;
    unsigned int maxBurstLength;
    std::vector<SExchange> exchanges;  // the R2Ts expected, in order, and their answers
};

std::vector<SDataOut> Split(unsigned int offset, unsigned int length, unsigned int piece) {
    std::vector<SDataOut> pieces;
    for (unsigned int at = offset; at < offset + length; at += piece) {
        const unsigned int size = std::min(piece, offset + length - at);
        pieces.push_back({at, size, at + size == offset + length});
    }
    return pieces;
}

std::vector<SWriteCase> WriteCases() {
    return {
        {"immediate data covers everything", 1000, 1000, kBurst, {}},
        {"expected length 0", 0, 0, kBurst, {}},
        {"no immediate data", 100, 0, kBurst, {{0, 0, 100, {{0, 100, true}}}}},
        {"immediate data, then three R2Ts",
         3 * 65536 + 100,
         65536,
         kBurst,
         {{0, 65536, 65536, {{65536, 65536, true}}},
          {1, 2 * 65536, 65536, {{2 * 65536, 65536, true}}},
          {2, 3 * 65536, 100, {{3 * 65536, 100, true}}}}},
        {"R2Ts follow the burst length",
         2500,
         0,
         1024,
         {{0, 0, 1024, Split(0, 1024, 512)},
          {1, 1024, 1024, Split(1024, 1024, 1024)},
          {2, 2048, 452, Split(2048, 452, 512)}}},
        {"one R2T of a large burst",
         262144 + 512,
         512,
         262144,
         {{0, 512, 262144, Split(512, 262144, 65536)}}},
        {"short answers ask again from where the data stopped",
         2 * 65536,
         0,
         kBurst,
         {{0, 0, 65536, {{0, 4096, true}}},
          {1, 4096, 65536, {{4096, 65536, true}}},
          {2, 69632, 61440, {{69632, 61440, true}}}}},
        {"one R2T answered by many Data-Outs",
         65536,
         0,
         kBurst,
         {{0, 0, 65536, Split(0, 65536, 4096)}}},
        {"all data arrives before the F bit",
         100,
         0,
         kBurst,
         {{0, 0, 100, {{0, 100, false}, {100, 0, true}}}}},
    };
}

// How a task's wait for its data ended, as its end handler saw it.
struct SWait {
    bool done = false;
    CScsiDataOutTask::EDataEnd end = CScsiDataOutTask::EDataEnd::Closed;
    bool Received() const { return done && end == CScsiDataOutTask::EDataEnd::Complete; }
};

class ScsiDataOutTask : public ::testing::Test {
protected:
    std::shared_ptr<synch::failure_port_t> m_Port = std::make_shared<synch::failure_port_t>();
    std::shared_ptr<CStatSnCounter> m_StatSn = std::make_shared<CStatSnCounter>(0);
    std::shared_ptr<CResponseQueue> m_Queue = std::make_shared<CResponseQueue>(m_StatSn, m_Port);
    std::shared_ptr<CCmdSnCounter> m_Window = std::make_shared<CCmdSnCounter>(10, 1);
    std::shared_ptr<CTargetTransferTagAllocator> m_Tags =
        std::make_shared<CTargetTransferTagAllocator>();
    std::shared_ptr<CScsiDataChannel> m_Channel = std::make_shared<CScsiDataChannel>();
    fakes::CPortWatchdog m_Watchdog{m_Port};

    std::shared_ptr<CScsiDataOutTask> MakeTask(unsigned int expectedLength,
                                               unsigned int immediate,
                                               unsigned int maxBurstLength = kBurst) {
        auto task = std::make_shared<CScsiDataOutTask>(expectedLength, kTag, maxBurstLength);
        if (immediate != 0) {
            const std::vector<char> bytes = Payload(0, immediate);
            task->PushImmediateData(bytes.data(), bytes.size());
        }
        return task;
    }
    // True when the outgoing queue holds nothing: a stop marker pushed now comes out first.
    bool NothingQueued() {
        m_Queue->Push(nullptr);
        return m_Queue->WaitPop() == nullptr;
    }
    // Starts soliciting the task's data; the handler runs on the thread that ends the wait
    // (here: the test's own, inside Start or a Data-Out).
    std::shared_ptr<SWait> Start(const std::shared_ptr<CScsiDataOutTask>& task) {
        auto wait = std::make_shared<SWait>();
        task->Start(m_Tags, m_Queue, m_Window, [wait](CScsiDataOutTask::EDataEnd end) {
            EXPECT_FALSE(wait->done) << "the end handler ran twice";
            wait->done = true;
            wait->end = end;
        });
        return wait;
    }
    // The next queued PDU, which must be an R2T.
    pdu::SReadyToTransferHeader NextR2t() {
        const auto pdu = m_Queue->WaitPop();
        if (!pdu || pdu->GetOpCode() != pdu::EOpCode::ReadyToTransfer) {
            ADD_FAILURE() << "no R2T queued";
            return {};
        }
        return *reinterpret_cast<const pdu::SReadyToTransferHeader*>(pdu->GetBHS());
    }
};

TEST_F(ScsiDataOutTask, AsksForMissingDataOneR2tAtATime) {
    for (const SWriteCase& row : WriteCases()) {
        SCOPED_TRACE(row.name);
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = MakeTask(row.expectedLength, row.immediate, row.maxBurstLength);
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        const auto wait = Start(task);

        for (const SExchange& exchange : row.exchanges) {
            const pdu::SReadyToTransferHeader r2t = NextR2t();
            EXPECT_EQ(static_cast<int>(r2t.Flags), pdu::kFinalBit);
            EXPECT_EQ(r2t.InitiatorTaskTag, kTag);
            EXPECT_EQ(r2t.TargetTransferTag, 1u);  // one tag for all R2Ts of the write
            EXPECT_EQ(r2t.R2tSn, exchange.r2tSn);
            EXPECT_EQ(r2t.BufferOffset, exchange.offset);
            EXPECT_EQ(r2t.DesiredDataTransferLength, exchange.length);
            EXPECT_EQ(r2t.StatSn, 0u);
            EXPECT_EQ(r2t.ExpCmdSn, 10u);
            EXPECT_EQ(r2t.MaxCmdSn, 11u);
            // Before the Data-Out that carries F, nothing more may be asked for and the write
            // must still be waiting. DataSN counts from 0 in every R2T's sequence.
            for (unsigned int i = 0; i < exchange.answer.size(); ++i) {
                const SDataOut& out = exchange.answer[i];
                if (i + 1 == exchange.answer.size()) {
                    EXPECT_TRUE(NothingQueued());
                    EXPECT_FALSE(wait->done);
                }
                m_Channel->PushDataOutPacket(
                    MakeDataOut(kTag, out.offset, out.length, out.final, r2t.TargetTransferTag, i));
            }
        }
        EXPECT_TRUE(wait->Received());
        EXPECT_TRUE(NothingQueued());
        EXPECT_TRUE(task->AllDataReceived());
        EXPECT_EQ(task->GetR2tCount(), row.exchanges.size());
        const auto data = task->GetOutData();
        ASSERT_EQ(data->size(), row.expectedLength);
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) ==
                    Payload(0, row.expectedLength));
        // A write that needed no R2T took no tag.
        EXPECT_EQ(m_Tags->AllocNewTag(), row.exchanges.empty() ? 1u : 2u);
        EXPECT_EQ(m_StatSn->Get(), 0u);
    }
}

// A write whose CDB transfers less than its expected length solicits only that.
TEST_F(ScsiDataOutTask, ALimitedWriteSolicitsOnlyWhatItsCommandTransfers) {
    auto task = MakeTask(4096, 512);
    task->LimitTo(1536);
    CScsiDataOutTaskRegistration registration(m_Channel, task);
    const auto wait = Start(task);
    const pdu::SReadyToTransferHeader r2t = NextR2t();
    EXPECT_EQ(r2t.BufferOffset, 512u);
    EXPECT_EQ(r2t.DesiredDataTransferLength, 1024u);
    m_Channel->PushDataOutPacket(MakeDataOut(kTag, 512, 1024, true, r2t.TargetTransferTag, 0));
    EXPECT_TRUE(wait->Received());
    EXPECT_TRUE(NothingQueued());
    EXPECT_EQ(task->GetOutData()->size(), 1536u);

    // Immediate data that already holds more than the command transfers asks for nothing.
    auto done = MakeTask(4096, 1024);
    done->LimitTo(512);
    EXPECT_TRUE(Start(done)->Received());
    EXPECT_TRUE(NothingQueued());
}

// A write of 1536 bytes with 512 of immediate data: one R2T (tag 1) for offset 512, 1024 bytes.
// A Data-Out that answers no outstanding R2T is refused without a trace, and the connection
// ends (the exception); the right Data-Outs then still complete the write.
TEST_F(ScsiDataOutTask, DataOutAnsweringNoR2tIsRefused) {
    enum class EWhen { BeforeR2t, InR2t, AfterWrite };
    struct SRefusal {
        const char* name;
        EWhen when;
        unsigned int tag;
        unsigned int transferTag;
        std::string message;
    };
    const SRefusal rows[] = {
        {"unsolicited before the R2T", EWhen::BeforeR2t, kTag, pdu::kReservedTag,
         "Unsolicited Data-Out for task [4660] where none may come."},
        {"unsolicited during the R2T", EWhen::InR2t, kTag, pdu::kReservedTag,
         "Data-Out for task [4660] carries Target Transfer Tag [4294967295] instead of [1]."},
        {"another transfer tag", EWhen::InR2t, kTag, 2,
         "Data-Out for task [4660] carries Target Transfer Tag [2] instead of [1]."},
        {"unknown task tag", EWhen::InR2t, 7, 1, "Invalid initiator task tag [7]."},
        {"data after the write is complete", EWhen::AfterWrite, kTag, 1,
         "Data-Out for task [4660] answers no outstanding R2T."},
    };
    for (const SRefusal& row : rows) {
        SCOPED_TRACE(row.name);
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = MakeTask(1536, 512);
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        auto refuse = [&] {
            try {
                m_Channel->PushDataOutPacket(
                    MakeDataOut(row.tag, 768, 256, false, row.transferTag, 1));
                ADD_FAILURE() << "accepted";
            } catch (const exc::CRuntimeExc& e) {
                EXPECT_EQ(e.what(), row.message);
            }
        };
        if (row.when == EWhen::BeforeR2t) {
            refuse();
        }
        const auto wait = Start(task);
        ASSERT_EQ(NextR2t().DesiredDataTransferLength, 1024u);
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 512, 256, false, 1, 0));
        if (row.when == EWhen::InR2t) {
            refuse();
            EXPECT_EQ(task->GetOutData()->size(), 768u);
            EXPECT_FALSE(wait->done);
        }
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 768, 768, true, 1, 1));
        if (row.when == EWhen::AfterWrite) {
            refuse();
        }
        EXPECT_TRUE(wait->Received());
        EXPECT_EQ(task->GetRefusal(), "");
        const auto data = task->GetOutData();
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) == Payload(0, 1536));
        EXPECT_TRUE(NothingQueued());
    }
}

// The same write: a Data-Out of the R2T's sequence out of order means one was lost. At
// ErrorRecoveryLevel 0 the write fails (RFC 3720, sections 6.7 and 6.8): nothing more is stored,
// the rest of the sequence is read to its F (also when the refused PDU carries it), and no
// further R2T is sent. libiscsi's iSCSIdatasn sends the first four.
TEST_F(ScsiDataOutTask, OutOfOrderDataOutFailsTheWriteAtTheSequencesEnd) {
    struct SRefusal {
        const char* name;
        std::vector<fakes::SDataOutFields> pdus;  // all with tag 1
        unsigned int stored;
        std::string refusal;
    };
    const SRefusal rows[] = {
        {"DataSN 0 twice",
         {{512, 512, false, 0}, {1024, 512, true, 0}},
         1024,
         "Data-Out for task [4660] carries DataSN [0] instead of [1]."},
        {"DataSN 27",
         {{512, 1024, true, 27}},
         512,
         "Data-Out for task [4660] carries DataSN [27] instead of [0]."},
        {"DataSN -1",
         {{512, 1024, true, 0xffffffff}},
         512,
         "Data-Out for task [4660] carries DataSN [4294967295] instead of [0]."},
        {"reversed",
         {{512, 512, false, 1}, {1024, 512, true, 0}},
         512,
         "Data-Out for task [4660] carries DataSN [1] instead of [0]."},
        {"offset behind the data",
         {{512, 256, false, 0}, {512, 256, false, 1}, {1024, 512, true, 2}},
         768,
         "Data-Out for task [4660] starts at offset [512] instead of [768]."},
        {"offset ahead of the data",
         {{1024, 512, true, 0}},
         512,
         "Data-Out for task [4660] starts at offset [1024] instead of [512]."},
        {"data past the R2T's end",
         {{512, 256, false, 0}, {768, 1024, true, 1}},
         768,
         "Data-Out of [1024] bytes at offset [768] runs past its sequence's end at [1536]."},
    };
    for (const SRefusal& row : rows) {
        SCOPED_TRACE(row.name);
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = MakeTask(1536, 512);
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        const auto wait = Start(task);
        ASSERT_EQ(NextR2t().DesiredDataTransferLength, 1024u);
        for (const auto& pdu : row.pdus) {
            m_Channel->PushDataOutPacket(
                MakeDataOut(kTag, pdu.offset, pdu.length, pdu.final, 1, pdu.dataSn));
        }
        EXPECT_TRUE(wait->done);
        EXPECT_EQ(wait->end, CScsiDataOutTask::EDataEnd::Refused);
        EXPECT_EQ(task->GetRefusal(), row.refusal);
        const auto data = task->GetOutData();
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) == Payload(0, row.stored));
        EXPECT_TRUE(NothingQueued());  // no further R2T
        EXPECT_EQ(task->GetR2tCount(), 1u);
    }
}

// InitialR2T=No: a write of 12 KiB with 512 bytes of immediate data sends the rest of its
// first burst (FirstBurstLength 4 KiB) unsolicited; R2Ts for the rest wait for the unsolicited
// sequence's end, then go out three at a time (MaxOutstandingR2T 3, MaxBurstLength 2 KiB), a
// fourth as soon as the first sequence has ended.
TEST_F(ScsiDataOutTask, FirstBurstComesUnsolicitedAndTheRestWithSeveralR2ts) {
    for (const bool startFirst : {false, true}) {
        SCOPED_TRACE(startFirst ? "started before the unsolicited data" : "started after it");
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = std::make_shared<CScsiDataOutTask>(12288, kTag,
                                                       CScsiDataOutTask::SBursts{2048, 3, 4096});
        const std::vector<char> immediate = Payload(0, 512);
        task->PushImmediateData(immediate.data(), immediate.size());
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        std::shared_ptr<SWait> wait = startFirst ? Start(task) : nullptr;
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 512, 1536, false, pdu::kReservedTag, 0));
        EXPECT_TRUE(NothingQueued());
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 2048, 2048, true, pdu::kReservedTag, 1));
        if (!startFirst) {
            EXPECT_TRUE(NothingQueued());
            wait = Start(task);
        }
        for (unsigned int i = 0; i < 3; ++i) {
            const pdu::SReadyToTransferHeader r2t = NextR2t();
            EXPECT_EQ(r2t.R2tSn, i);
            EXPECT_EQ(r2t.BufferOffset, 4096 + 2048 * i);
            EXPECT_EQ(r2t.DesiredDataTransferLength, 2048u);
        }
        EXPECT_TRUE(NothingQueued());
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 4096, 1024, false, 1, 0));
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 5120, 1024, true, 1, 1));
        const pdu::SReadyToTransferHeader fourth = NextR2t();
        EXPECT_EQ(fourth.R2tSn, 3u);
        EXPECT_EQ(fourth.BufferOffset, 10240u);
        for (const unsigned int offset : {6144u, 8192u, 10240u}) {
            EXPECT_FALSE(wait->done);
            m_Channel->PushDataOutPacket(MakeDataOut(kTag, offset, 2048, true, 1, 0));
        }
        EXPECT_TRUE(wait->Received());
        EXPECT_TRUE(NothingQueued());
        const auto data = task->GetOutData();
        EXPECT_TRUE(std::vector<char>(data->begin(), data->end()) == Payload(0, 12288));
    }
}

// The checks of a sequence hold for the unsolicited one: a lost or reordered unsolicited
// Data-Out fails the write once that sequence has ended, and no R2T is sent; one that ends it
// early leaves the rest to an R2T from where it stopped.
TEST_F(ScsiDataOutTask, UnsolicitedDataIsCheckedAsEverySequence) {
    struct SRow {
        const char* name;
        std::vector<fakes::SDataOutFields> pdus;  // unsolicited, after 512 bytes of immediate data
        std::string refusal;                      // empty: the write goes on with an R2T
        unsigned int r2tOffset;
    };
    const SRow rows[] = {
        {"DataSN 0 twice",
         {{512, 512, false, 0}, {1024, 512, true, 0}},
         "Data-Out for task [4660] carries DataSN [0] instead of [1].",
         0},
        {"offset ahead of the data",
         {{1024, 512, true, 0}},
         "Data-Out for task [4660] starts at offset [1024] instead of [512].",
         0},
        {"data past FirstBurstLength",
         {{512, 2048, true, 0}},
         "Data-Out of [2048] bytes at offset [512] runs past its sequence's end at [2048].",
         0},
        {"ended early", {{512, 512, true, 0}}, "", 1024},
    };
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.name);
        m_Tags = std::make_shared<CTargetTransferTagAllocator>();
        auto task = std::make_shared<CScsiDataOutTask>(4096, kTag,
                                                       CScsiDataOutTask::SBursts{4096, 2, 2048});
        const std::vector<char> immediate = Payload(0, 512);
        task->PushImmediateData(immediate.data(), immediate.size());
        CScsiDataOutTaskRegistration registration(m_Channel, task);
        const auto wait = Start(task);
        for (const auto& pdu : row.pdus) {
            m_Channel->PushDataOutPacket(MakeDataOut(kTag, pdu.offset, pdu.length, pdu.final,
                                                     pdu::kReservedTag, pdu.dataSn));
        }
        EXPECT_EQ(task->GetRefusal(), row.refusal);
        if (!row.refusal.empty()) {
            EXPECT_TRUE(wait->done);
            EXPECT_EQ(wait->end, CScsiDataOutTask::EDataEnd::Refused);
            EXPECT_TRUE(NothingQueued());
            continue;
        }
        const pdu::SReadyToTransferHeader r2t = NextR2t();
        EXPECT_EQ(r2t.BufferOffset, row.r2tOffset);
        EXPECT_EQ(r2t.DesiredDataTransferLength, 4096 - row.r2tOffset);
        m_Channel->PushDataOutPacket(
            MakeDataOut(kTag, row.r2tOffset, 4096 - row.r2tOffset, true, r2t.TargetTransferTag, 0));
        EXPECT_TRUE(wait->Received());
    }
}

TEST_F(ScsiDataOutTask, BufferGrowsOnlyWithTheDataReceived) {
    // A 48-byte command may announce 4 GiB; nothing of it is allocated before it arrives.
    auto task = MakeTask(0xffffffff, 0, 262144);
    EXPECT_EQ(task->GetOutData()->size(), 0u);
    CScsiDataOutTaskRegistration registration(m_Channel, task);
    const auto wait = Start(task);
    EXPECT_EQ(NextR2t().DesiredDataTransferLength, 262144u);
    m_Channel->PushDataOutPacket(MakeDataOut(kTag, 0, 4096, false, 1, 0));
    EXPECT_EQ(task->GetOutData()->size(), 4096u);
    EXPECT_FALSE(task->AllDataReceived());
    EXPECT_FALSE(wait->done);

    auto small = std::make_shared<CScsiDataOutTask>(100, kTag, kBurst);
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

// No thread waits for the data: the connection's close ends the wait, also of a write
// registered or started after it.
TEST_F(ScsiDataOutTask, WaitEndsWhenTheConnectionCloses) {
    enum class EWhen { DuringR2t, BeforeRegistration, BeforeStart };
    struct SEndCase {
        const char* name;
        EWhen when;
    };
    const SEndCase rows[] = {
        {"closed while an R2T is answered", EWhen::DuringR2t},
        {"closed before the write was registered", EWhen::BeforeRegistration},
        {"closed before the data was asked for", EWhen::BeforeStart},
    };
    for (const SEndCase& row : rows) {
        SCOPED_TRACE(row.name);
        auto channel = std::make_shared<CScsiDataChannel>();
        auto task = MakeTask(1000, 0);
        if (row.when == EWhen::BeforeRegistration) {
            channel->Close();
        }
        CScsiDataOutTaskRegistration registration(channel, task);
        if (row.when == EWhen::BeforeStart) {
            channel->Close();
        }
        const auto wait = Start(task);
        if (row.when == EWhen::DuringR2t) {
            EXPECT_EQ(NextR2t().DesiredDataTransferLength, 1000u);
            EXPECT_FALSE(wait->done);
            channel->Close();
        }
        EXPECT_TRUE(wait->done);
        EXPECT_EQ(wait->end, CScsiDataOutTask::EDataEnd::Closed);
        EXPECT_FALSE(task->AllDataReceived());
        EXPECT_TRUE(NothingQueued());
    }
}

// A registration belongs to its task: the late end of an older task under a reused tag leaves
// the newer task's registration in place.
TEST_F(ScsiDataOutTask, RegistrationRoutesDataOutByTagForItsTasksLifetime) {
    auto older = MakeTask(1000, 0);
    auto newer = MakeTask(1000, 0);
    auto olderRegistration = std::make_unique<CScsiDataOutTaskRegistration>(m_Channel, older);
    CScsiDataOutTaskRegistration notAWrite(m_Channel, nullptr);
    EXPECT_EQ(olderRegistration->FindTask(), older);
    EXPECT_EQ(notAWrite.FindTask(), nullptr);
    {
        // The newer task under the same tag takes the data of its R2T, also after the older
        // command has gone.
        CScsiDataOutTaskRegistration newerRegistration(m_Channel, newer);
        const auto wait = Start(newer);
        EXPECT_EQ(NextR2t().TargetTransferTag, 1u);
        olderRegistration.reset();
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 0, 1000, true, 1, 0));
        EXPECT_TRUE(wait->Received());
        EXPECT_EQ(newer->GetOutData()->size(), 1000u);
        EXPECT_EQ(older->GetOutData()->size(), 0u);
    }
    // The tag's entry went with the newer command.
    try {
        m_Channel->PushDataOutPacket(MakeDataOut(kTag, 0, 100, false, 1, 0));
        FAIL() << "accepted";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Invalid initiator task tag [4660].");
    }
}

// Once the write is aborted its Data-Out is read and dropped, and its wait never ends as if
// the data had come.
TEST_F(ScsiDataOutTask, DataOutOfAnAbortedWriteIsDiscarded) {
    auto task = MakeTask(1000, 0);
    auto registration = std::make_unique<CScsiDataOutTaskRegistration>(m_Channel, task);
    const auto wait = Start(task);
    EXPECT_EQ(NextR2t().TargetTransferTag, 1u);
    task->Abort();
    m_Channel->PushDataOutPacket(MakeDataOut(kTag, 0, 1000, true, 1, 0));
    EXPECT_EQ(task->GetOutData()->size(), 0u);
    EXPECT_FALSE(wait->done);
    // After the command has gone, its tag is remembered as aborted: late data is dropped.
    registration.reset();
    m_Channel->PushDataOutPacket(MakeDataOut(kTag, 0, 1000, true, 1, 0));
    EXPECT_TRUE(NothingQueued());
}

}  // namespace
}  // namespace iscsilib::target
