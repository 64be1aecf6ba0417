#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/ScsiExc.h>
#include <iscsilib/UnitCompletion.h>
#include <iscsilib/scsi/CompletionDeadlines.h>
#include <iscsilib/scsi/LbaRangeLock.h>
#include <iscsilib/scsi/ScsiDevice.h>

#include "fakes/FakeAsyncLunDevice.h"
#include "fakes/MemLunDevice.h"
#include "fakes/Nexus.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::target {
namespace {

using fakes::CFakeAsyncLunDevice;
using EMode = CFakeAsyncLunDevice::EMode;

TEST(UnitCompletion, RunsItsHandlerExactlyOnceWhateverTheCopiesDo) {
    std::atomic<int> calls{0};
    std::atomic<int> errors{0};
    CUnitCompletion done([&](const CScsiExc* error) {
        ++calls;
        errors += error != nullptr;
    });
    // Eight threads race with copies; one wins, the others are refused.
    std::atomic<int> accepted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) {
        threads.emplace_back([copy = done, &accepted, i]() mutable {
            accepted += i % 2 == 0 ? copy.Complete() : copy.Fail(CScsiExc::WriteError, "x");
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(accepted, 1);
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(done.IsDone());
    EXPECT_FALSE(done.Complete());
    done = CUnitCompletion();  // the last copy goes: nothing more is called
    EXPECT_EQ(calls, 1);
}

TEST(UnitCompletion, DroppedUnfinishedFailsAsLogicalUnitFailure) {
    std::string seen;
    {
        CUnitCompletion done([&](const CScsiExc* error) {
            seen = error != nullptr ? std::to_string(error->GetError()) : "good";
        });
        CUnitCompletion copy = done;
    }
    EXPECT_EQ(seen, std::to_string(CScsiExc::LogicalUnitFailure));
    EXPECT_FALSE(CUnitCompletion().Complete());  // an empty completion refuses every call
}

// A target whose LUN 0 is the fake asynchronous unit of 1 MiB in 512-byte blocks.
class AsyncLunAdapter : public ::testing::Test {
protected:
    static fakes::Buffer Blocks(int lba, int count, int opcode) {
        return fakes::MakeCdb({opcode, 0, static_cast<int>(lba >> 24), (lba >> 16) & 0xFF,
                               (lba >> 8) & 0xFF, lba & 0xFF, 0, count >> 8, count & 0xFF});
    }
    static fakes::Buffer Pattern(std::size_t size, int seed) {
        auto data = std::make_shared<cnt::array_t<char>>(size);
        for (std::size_t i = 0; i < size; ++i) {
            (*data)[i] = static_cast<char>(i * 7 + static_cast<std::size_t>(seed));
        }
        return data;
    }
    SScsiCommandResponse Run(const fakes::Buffer& cdb, fakes::Buffer data = nullptr) {
        return m_Device.ExecuteScsiCommand(cdb, std::move(data), 0, fakes::TestNexus());
    }
    // Sense key, ASC and ASCQ of a CHECK CONDITION as "K/AA/QQ", "good" for GOOD.
    static std::string Answer(const SScsiCommandResponse& response) {
        if (response.Status == SScsiCommandResponse::kGood) {
            return "good";
        }
        const auto& sense = *response.Sense;
        char text[16];
        std::snprintf(text, sizeof(text), "%X/%02X/%02X", sense[4] & 0x0F,
                      static_cast<unsigned char>(sense[14]), static_cast<unsigned char>(sense[15]));
        return text;
    }
    static std::string AnswerOf(CScsiExc::EScsiError kind) {
        const auto code = CScsiExc::GetSense(kind);
        char text[16];
        std::snprintf(text, sizeof(text), "%X/%02X/%02X", code.SenseKey, code.Asc, code.Ascq);
        return text;
    }

    std::shared_ptr<CFakeAsyncLunDevice> m_Unit =
        std::make_shared<CFakeAsyncLunDevice>(1 << 20, 512);
    std::shared_ptr<CIscsiTarget> m_Target = [this] {
        auto target = std::make_shared<CIscsiTarget>("iqn.2026-01.test:async");
        target->AddLunDevice(std::shared_ptr<IAsyncLunDevice>(m_Unit));
        return target;
    }();
    CScsiDevice m_Device{m_Target};
};

// Each way a unit may complete, for a WRITE and the READ of its blocks: what the initiator is
// answered, and whether the data made the round trip.
TEST_F(AsyncLunAdapter, AnswersEachWayOfCompleting) {
    const std::string failure = AnswerOf(CScsiExc::LogicalUnitFailure);
    const struct {
        const char* Name;
        EMode Mode;
        std::string Expected;
        bool RoundTrip;
    } cases[] = {
        {"completes inside the submission", EMode::Inline, "good", true},
        {"completes later on its own thread", EMode::Later, "good", true},
        {"completes twice: the second call is refused", EMode::Twice, "good", true},
        {"never completes: bounded by the unit's timeout", EMode::Never, failure, false},
        {"drops the completion", EMode::Drop, failure, false},
        {"throws from the submission", EMode::Throw, failure, false},
    };
    int lba = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        m_Unit->SetMode(c.Mode);
        const auto data = Pattern(4096, lba);
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(Answer(Run(Blocks(lba, 8, 0x2A), data)), c.Expected);
        const auto read = Run(Blocks(lba, 8, 0x28));
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(Answer(read), c.Expected);
        if (c.RoundTrip) {
            ASSERT_NE(read.Data, nullptr);
            EXPECT_EQ(std::string(read.Data->data(), read.Data->size()),
                      std::string(data->data(), data->size()));
        }
        if (c.Mode == EMode::Never) {
            // Both commands waited for the timeout, no longer; the unit then completes into
            // buffers the library kept for it (the sanitizers see any use after free).
            EXPECT_GE(took, 2 * m_Unit->Info().CompletionTimeout);
            EXPECT_LT(took, std::chrono::seconds(5));
            m_Unit->ReleaseHeld();
        }
        EXPECT_FALSE(m_Unit->SecondCallAccepted());
        lba += 8;
    }
}

// A failure of each kind reaches the initiator as that kind's sense.
TEST_F(AsyncLunAdapter, FailureOfEachKindIsItsSense) {
    for (int kind = CScsiExc::InvalidFieldInCdb; kind <= CScsiExc::ProtocolServiceCrcError;
         ++kind) {
        const auto error = static_cast<CScsiExc::EScsiError>(kind);
        SCOPED_TRACE(AnswerOf(error));
        m_Unit->SetMode(EMode::Fail, error);
        EXPECT_EQ(Answer(Run(Blocks(0, 1, 0x28))), AnswerOf(error));
        EXPECT_EQ(Answer(Run(Blocks(0, 1, 0x2A), Pattern(512, 1))), AnswerOf(error));
    }
}

// The commands the unit can carry out itself go to it as one submission each; the others
// are built from reads and writes.
TEST_F(AsyncLunAdapter, SubmitsWhatTheUnitSaysItCanDo) {
    m_Unit->Info().AtomicCompareAndWrite = true;
    m_Unit->Info().MaxCompareAndWriteBytes = 512;
    m_Unit->Info().WriteSame = true;
    ASSERT_EQ(Answer(Run(Blocks(0, 1, 0x2A), Pattern(512, 3))), "good");

    auto caw = [](int blocks) {
        return fakes::MakeCdb({0x89, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, blocks});
    };
    auto twice = [&](int seedCompare, int seedWrite) {
        auto data = Pattern(512, seedCompare);
        auto write = Pattern(512, seedWrite);
        data->append(write->data(), write->size());
        return data;
    };
    int before = m_Unit->Submissions();
    EXPECT_EQ(Answer(Run(caw(1), twice(3, 4))), "good");
    EXPECT_EQ(m_Unit->Submissions() - before, 1);  // compared and written by the unit
    EXPECT_EQ(m_Unit->Bytes()[0], (*Pattern(512, 4))[0]);
    EXPECT_EQ(Answer(Run(caw(1), twice(3, 5))), AnswerOf(CScsiExc::Miscompare));
    // Beyond the unit's limit: refused before the unit sees it.
    before = m_Unit->Submissions();
    EXPECT_EQ(Answer(Run(caw(2), Pattern(2048, 0))), AnswerOf(CScsiExc::InvalidFieldInCdb));
    EXPECT_EQ(m_Unit->Submissions(), before);

    // WRITE SAME (16) of 64 blocks: one submission.
    before = m_Unit->Submissions();
    auto same = fakes::MakeCdb({0x93, 0, 0, 0, 0, 0, 0, 0, 0, 16, 0, 0, 0, 64});
    EXPECT_EQ(Answer(Run(same, Pattern(512, 9))), "good");
    EXPECT_EQ(m_Unit->Submissions() - before, 1);
    EXPECT_EQ(m_Unit->Bytes()[(16 + 63) * 512 + 1], (*Pattern(512, 9))[1]);

    // Without the capabilities the library reads, compares and writes itself.
    m_Unit->Info().AtomicCompareAndWrite = false;
    m_Unit->Info().WriteSame = false;
    before = m_Unit->Submissions();
    EXPECT_EQ(Answer(Run(caw(1), twice(4, 6))), "good");
    EXPECT_EQ(m_Unit->Submissions() - before, 2);  // a read and a write
    EXPECT_EQ(m_Unit->Bytes()[0], (*Pattern(512, 6))[0]);
}

// One StartAsync: the answers it delivered, and on which thread.
struct SDelivered {
    std::mutex Mutex;
    std::condition_variable Arrived;
    std::vector<SScsiCommandResponse> Answers;  // guarded by Mutex
    std::thread::id On;                         // guarded by Mutex
    std::function<void(SScsiCommandResponse)> Deliver() {
        return [this](SScsiCommandResponse response) {
            std::lock_guard<std::mutex> lock(Mutex);
            Answers.push_back(std::move(response));
            On = std::this_thread::get_id();
            Arrived.notify_all();
        };
    }
    bool Wait(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> lock(Mutex);
        return Arrived.wait_for(lock, limit, [this] { return !Answers.empty(); });
    }
};

// Without a thread of the library's: each way of completing ends in exactly one delivered
// answer, on the thread that completed (the deadline's for a unit that never does).
TEST_F(AsyncLunAdapter, StartAsyncDeliversOnceOnTheCompletingThread) {
    const std::string failure = AnswerOf(CScsiExc::LogicalUnitFailure);
    const struct {
        const char* Name;
        EMode Mode;
        std::string Expected;
        bool OnThisThread;
    } cases[] = {
        {"completes inside the submission", EMode::Inline, "good", true},
        {"completes later on its own thread", EMode::Later, "good", false},
        {"completes twice", EMode::Twice, "good", true},
        {"never completes: the deadline answers", EMode::Never, failure, false},
        {"fails", EMode::Fail, AnswerOf(CScsiExc::WriteError), true},
        {"throws from the submission", EMode::Throw, failure, true},
    };
    int lba = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        m_Unit->SetMode(c.Mode);
        const auto data = Pattern(4096, lba);
        for (const int opcode : {0x2A, 0x28}) {
            SDelivered delivered;
            const std::size_t deadlines = CCompletionDeadlines::Instance().GetCount();
            const auto started = std::chrono::steady_clock::now();
            ASSERT_TRUE(m_Device.StartAsync(Blocks(lba, 8, opcode), opcode == 0x2A ? data : nullptr,
                                            0, fakes::TestNexus(), delivered.Deliver()));
            ASSERT_TRUE(delivered.Wait(std::chrono::seconds(5)));
            const auto answered = std::chrono::steady_clock::now();
            // Whatever could answer a second time has had its say: the unit's late completion,
            // its completions on threads of its own, and the deadline, which is gone.
            m_Unit->ReleaseHeld();  // late, into the buffers kept for the unit
            m_Unit->JoinLater();
            EXPECT_EQ(CCompletionDeadlines::Instance().GetCount(), deadlines);
            std::lock_guard<std::mutex> lock(delivered.Mutex);
            ASSERT_EQ(delivered.Answers.size(), 1u);
            EXPECT_EQ(Answer(delivered.Answers[0]), c.Expected);
            EXPECT_EQ(delivered.On == std::this_thread::get_id(), c.OnThisThread);
            if (c.Mode == EMode::Never) {
                EXPECT_GE(answered - started, m_Unit->Info().CompletionTimeout);
            } else if (opcode == 0x28 && c.Expected == "good") {
                const auto& got = delivered.Answers[0].Data;
                ASSERT_NE(got, nullptr);
                EXPECT_EQ(std::string(got->data(), got->size()),
                          std::string(data->data(), data->size()));
            }
        }
        lba += 8;
    }
}

// What StartAsync leaves to ExecuteScsiCommand, and what it answers before the unit is called.
TEST_F(AsyncLunAdapter, StartAsyncTakesOnlyWhatNeedsNoWaiting) {
    auto refuse = [](SScsiCommandResponse) { ADD_FAILURE() << "answered"; };
    // Commands other than READ, WRITE and SYNCHRONIZE CACHE.
    EXPECT_FALSE(m_Device.StartAsync(fakes::MakeCdb({0x12, 0, 0, 0, 36}), nullptr, 0,
                                     fakes::TestNexus(), refuse));
    // Units that block, and LUNs without a unit.
    auto sync = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    const unsigned long syncLun = m_Target->AddLunDevice(sync);
    EXPECT_FALSE(
        m_Device.StartAsync(Blocks(0, 1, 0x28), nullptr, syncLun, fakes::TestNexus(), refuse));
    EXPECT_FALSE(m_Device.StartAsync(Blocks(0, 1, 0x28), nullptr, 9, fakes::TestNexus(), refuse));
    // A write into blocks a COMPARE AND WRITE holds would have to wait.
    const int before = m_Unit->Submissions();
    {
        const auto held =
            CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(m_Target->GetLunDevice(0)), 0, 8, true);
        EXPECT_FALSE(m_Device.StartAsync(Blocks(4, 1, 0x2A), Pattern(512, 1), 0, fakes::TestNexus(),
                                         refuse));
    }
    EXPECT_EQ(m_Unit->Submissions(), before);
    // Refused before the unit: answered at once, on this thread.
    SDelivered outOfRange;
    EXPECT_TRUE(m_Device.StartAsync(Blocks(2047, 2, 0x28), nullptr, 0, fakes::TestNexus(),
                                    outOfRange.Deliver()));
    ASSERT_EQ(outOfRange.Answers.size(), 1u);
    EXPECT_EQ(Answer(outOfRange.Answers[0]), AnswerOf(CScsiExc::LbaOutOfRange));
    SDelivered flush;
    EXPECT_TRUE(m_Device.StartAsync(fakes::MakeCdb({0x35}), nullptr, 0, fakes::TestNexus(),
                                    flush.Deliver()));
    ASSERT_EQ(flush.Answers.size(), 1u);  // no volatile cache: nothing to flush
    EXPECT_EQ(Answer(flush.Answers[0]), "good");
    EXPECT_EQ(m_Unit->Submissions(), before);
}

// A unit whose storage grows (an image resized in its cluster): the next command of every
// nexus is told once, and the capacity follows.
TEST_F(AsyncLunAdapter, AGrownUnitIsReportedAsCapacityDataHasChanged) {
    const auto tur = fakes::MakeCdb({0x00});
    const auto capacity = fakes::MakeCdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32});
    EXPECT_EQ(Answer(Run(tur)), "good");
    m_Unit->Info().Size = 2 << 20;
    EXPECT_EQ(Answer(Run(tur)), AnswerOf(CScsiExc::CapacityDataHasChanged));
    EXPECT_EQ(Answer(Run(tur)), "good");
    const auto answer = Run(capacity);
    ASSERT_EQ(Answer(answer), "good");
    EXPECT_EQ(fakes::HexOf(answer.Data->data(), 8), "00 00 00 00 00 00 0F FF");  // last LBA
}

}  // namespace
}  // namespace iscsilib::target
