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
    // COMPARE AND WRITE, WRITE SAME (10) / (16), UNMAP and VERIFY (10) CDBs.
    static fakes::Buffer Caw(int lba, int blocks, int flags = 0) {
        return fakes::MakeCdb({0x89, flags, 0, 0, 0, 0, lba >> 24, (lba >> 16) & 0xFF,
                               (lba >> 8) & 0xFF, lba & 0xFF, 0, 0, 0, blocks});
    }
    static fakes::Buffer Same10(int lba, int blocks, int flags = 0) {
        return fakes::MakeCdb({0x41, flags, lba >> 24, (lba >> 16) & 0xFF, (lba >> 8) & 0xFF,
                               lba & 0xFF, 0, blocks >> 8, blocks & 0xFF});
    }
    static fakes::Buffer Same16(int lba, int blocks, int flags = 0) {
        return fakes::MakeCdb({0x93, flags, 0, 0, 0, 0, lba >> 24, (lba >> 16) & 0xFF,
                               (lba >> 8) & 0xFF, lba & 0xFF, blocks >> 24, (blocks >> 16) & 0xFF,
                               (blocks >> 8) & 0xFF, blocks & 0xFF});
    }
    static fakes::Buffer Verify(int lba, int blocks, int byteCheck) {
        auto cdb = Blocks(lba, blocks, 0x2F);
        (*cdb)[1] = static_cast<char>(byteCheck << 1);
        return cdb;
    }
    // UNMAP of the (lba, blocks) ranges, and its parameter list.
    static std::pair<fakes::Buffer, fakes::Buffer> Unmap(std::vector<std::pair<int, int>> ranges) {
        const int length = 8 + 16 * static_cast<int>(ranges.size());
        auto list = std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(length));
        (*list)[1] = static_cast<char>(length - 2);
        (*list)[3] = static_cast<char>(length - 8);
        for (std::size_t i = 0; i < ranges.size(); ++i) {
            char* d = list->data() + 8 + 16 * i;
            for (int b = 0; b < 4; ++b) {
                d[7 - b] = static_cast<char>(ranges[i].first >> (8 * b));
                d[11 - b] = static_cast<char>(ranges[i].second >> (8 * b));
            }
        }
        return {fakes::MakeCdb({0x42, 0, 0, 0, 0, 0, 0, 0, length}), list};
    }
    static fakes::Buffer Concat(const fakes::Buffer& a, const fakes::Buffer& b) {
        auto both = std::make_shared<cnt::array_t<char>>(*a);
        both->append(b->data(), b->size());
        return both;
    }
    std::string Stored(int lba, int blocks) const {
        return std::string(m_Unit->Bytes().data() + lba * 512,
                           static_cast<std::size_t>(blocks) * 512);
    }
    static std::string Text(const fakes::Buffer& data) {
        return std::string(data->data(), data->size());
    }
    // The INFORMATION field of a CHECK CONDITION's fixed-format sense.
    static std::uint32_t Information(const SScsiCommandResponse& response) {
        const auto& sense = *response.Sense;
        std::uint32_t value = 0;
        for (int i = 5; i < 9; ++i) {  // after the two bytes of its length
            value = (value << 8) | static_cast<unsigned char>(sense[i]);
        }
        return value;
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
// answer, on the thread that completed (the deadline's for a unit that never does), for every
// command the loops start on the unit, those of several steps included.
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
    // The commands, in this order on 8 fresh blocks from lba on; each sees the blocks as the
    // ones before it left them when all went well, and checks them then.
    struct SCommand {
        const char* Name;
        std::function<void(SAsyncLunInfo&)> Unit;
        fakes::Buffer Cdb;
        fakes::Buffer Data;
        std::function<void(const SScsiCommandResponse&)> Check;
    };
    auto commands = [&](int lba) {
        const auto data = Pattern(4096, lba);
        const auto block = Pattern(512, lba + 1);
        const auto other = Pattern(512, lba + 2);
        const auto zero = std::make_shared<cnt::array_t<char>>(512);
        const auto unmap = Unmap({{lba, 2}, {lba + 4, 2}});
        auto atomic = [](bool on) {
            return [on](SAsyncLunInfo& i) { i.AtomicCompareAndWrite = on; };
        };
        auto same = [](bool on) { return [on](SAsyncLunInfo& i) { i.WriteSame = on; }; };
        return std::vector<SCommand>{
            {"WRITE", nullptr, Blocks(lba, 8, 0x2A), data, nullptr},
            {"READ", nullptr, Blocks(lba, 8, 0x28), nullptr,
             [=](const SScsiCommandResponse& r) { EXPECT_EQ(Text(r.Data), Text(data)); }},
            {"VERIFY", nullptr, Verify(lba, 8, 1), data, nullptr},
            {"COMPARE AND WRITE in the unit", atomic(true), Caw(lba, 1),
             Concat(Pattern(512, lba), block),
             [=](const SScsiCommandResponse&) { EXPECT_EQ(Stored(lba, 1), Text(block)); }},
            {"COMPARE AND WRITE of the library", atomic(false), Caw(lba, 1), Concat(block, other),
             [=](const SScsiCommandResponse&) { EXPECT_EQ(Stored(lba, 1), Text(other)); }},
            {"WRITE SAME in the unit", same(true), Same10(lba, 8), block,
             [=](const SScsiCommandResponse&) { EXPECT_EQ(Stored(lba + 7, 1), Text(block)); }},
            {"WRITE SAME of the library", same(false), Same16(lba, 8), other,
             [=](const SScsiCommandResponse&) { EXPECT_EQ(Stored(lba + 7, 1), Text(other)); }},
            {"WRITE SAME of zeros", nullptr, Same10(lba, 4), zero,
             [=](const SScsiCommandResponse&) {
                 EXPECT_EQ(Stored(lba + 3, 1), Text(zero));
                 EXPECT_EQ(Stored(lba + 4, 1), Text(other));
             }},
            {"UNMAP of two ranges", nullptr, unmap.first, unmap.second,
             [=](const SScsiCommandResponse&) {
                 EXPECT_EQ(Stored(lba + 5, 1), Text(zero));
                 EXPECT_EQ(Stored(lba + 6, 1), Text(other));
             }},
        };
    };
    int lba = 0;
    for (const auto& c : cases) {
        for (const SCommand& command : commands(lba)) {
            SCOPED_TRACE(std::string(c.Name) + ", " + command.Name);
            m_Unit->SetMode(EMode::Inline);
            if (command.Unit) {
                command.Unit(m_Unit->Info());
            }
            m_Unit->SetMode(c.Mode);
            SDelivered delivered;
            const std::size_t deadlines = CCompletionDeadlines::Instance().GetCount();
            const auto started = std::chrono::steady_clock::now();
            ASSERT_TRUE(m_Device.StartAsync(command.Cdb, command.Data, 0, fakes::TestNexus(),
                                            delivered.Deliver()));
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
            EXPECT_FALSE(m_Unit->SecondCallAccepted());
            if (c.Mode == EMode::Never) {
                EXPECT_GE(answered - started, m_Unit->Info().CompletionTimeout);
            } else if (c.Expected == "good" && command.Check) {
                command.Check(delivered.Answers[0]);
            }
        }
        lba += 8;
    }
}

// How each command reaches the unit: in one submission where the unit offers the operation,
// built from reads and writes where it does not, and what it answers then.
TEST_F(AsyncLunAdapter, StartAsyncSubmitsWhatTheUnitOffers) {
    ASSERT_EQ(Answer(Run(Blocks(0, 8, 0x2A), Pattern(4096, 0))), "good");
    const auto first = Pattern(512, 0);  // what block 0 holds before each command
    const auto block = Pattern(512, 5);
    auto wrong = Pattern(512, 0);
    (*wrong)[300] = static_cast<char>((*wrong)[300] + 1);
    const auto zero = std::make_shared<cnt::array_t<char>>(512);
    const auto unmap = Unmap({{0, 1}, {2, 1}, {4, 2}});
    const std::string miscompare = AnswerOf(CScsiExc::Miscompare);
    const struct {
        const char* Name;
        bool Atomic, WriteSame, VolatileCache;
        fakes::Buffer Cdb, Data;
        std::vector<std::string> Calls;
        std::string Expected;
        std::uint32_t Information;  // of a miscompare
    } cases[] = {
        {"COMPARE AND WRITE in the unit",
         true,
         false,
         false,
         Caw(0, 1),
         Concat(first, block),
         {"caw"},
         "good",
         0},
        {"the unit's miscompare",
         true,
         false,
         false,
         Caw(0, 1),
         Concat(wrong, block),
         {"caw"},
         miscompare,
         300},
        {"FUA on a unit with a cache",
         true,
         false,
         true,
         Caw(0, 1, 0x08),
         Concat(first, block),
         {"caw", "flush"},
         "good",
         0},
        {"COMPARE AND WRITE of the library",
         false,
         false,
         false,
         Caw(0, 1),
         Concat(first, block),
         {"read", "write"},
         "good",
         0},
        {"the library's miscompare",
         false,
         false,
         false,
         Caw(0, 1),
         Concat(wrong, block),
         {"read"},
         miscompare,
         300},
        {"WRITE SAME in the unit", false, true, false, Same10(0, 4), block, {"same"}, "good", 0},
        {"WRITE SAME of the library",
         false,
         false,
         false,
         Same10(0, 4),
         block,
         {"write"},
         "good",
         0},
        {"WRITE SAME of zeros", false, true, false, Same10(0, 4), zero, {"zeroes"}, "good", 0},
        {"WRITE SAME with UNMAP",
         false,
         true,
         false,
         Same10(0, 4, 0x08),
         zero,
         {"unmap"},
         "good",
         0},
        {"WRITE SAME with UNMAP, not zeros",
         false,
         true,
         false,
         Same10(0, 4, 0x08),
         block,
         {"same"},
         "good",
         0},
        {"WRITE SAME (16) without data",
         false,
         true,
         false,
         Same16(0, 4, 0x09),
         nullptr,
         {"unmap"},
         "good",
         0},
        {"UNMAP of three ranges",
         false,
         false,
         false,
         unmap.first,
         unmap.second,
         {"unmap", "unmap", "unmap"},
         "good",
         0},
        {"VERIFY of the medium only", false, false, false, Verify(0, 1, 0), nullptr, {}, "good", 0},
        {"VERIFY of the data", false, false, false, Verify(0, 1, 1), first, {"read"}, "good", 0},
        {"VERIFY that differs",
         false,
         false,
         false,
         Verify(0, 1, 1),
         wrong,
         {"read"},
         miscompare,
         0},
        {"SYNCHRONIZE CACHE",
         false,
         false,
         true,
         fakes::MakeCdb({0x35}),
         nullptr,
         {"flush"},
         "good",
         0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        ASSERT_EQ(Answer(Run(Blocks(0, 1, 0x2A), first)), "good");
        m_Unit->Info().AtomicCompareAndWrite = c.Atomic;
        m_Unit->Info().WriteSame = c.WriteSame;
        m_Unit->Info().VolatileCache = c.VolatileCache;
        m_Unit->TakeCalls();
        SDelivered delivered;
        ASSERT_TRUE(m_Device.StartAsync(c.Cdb, c.Data, 0, fakes::TestNexus(), delivered.Deliver()));
        ASSERT_EQ(delivered.Answers.size(), 1u);
        EXPECT_EQ(Answer(delivered.Answers[0]), c.Expected);
        if (c.Information != 0) {
            EXPECT_EQ(Information(delivered.Answers[0]), c.Information);
        }
        EXPECT_EQ(m_Unit->TakeCalls(), c.Calls);
        // The waiting path agrees.
        ASSERT_EQ(Answer(Run(Blocks(0, 1, 0x2A), first)), "good");
        EXPECT_EQ(Answer(Run(c.Cdb, c.Data)), c.Expected);
    }
}

// A WRITE SAME of the library over more than one buffer of copies: written piece by piece,
// without the stack growing for a unit that completes at once.
TEST_F(AsyncLunAdapter, LongWriteSameOfTheLibraryIsWrittenPieceByPiece) {
    for (const EMode mode : {EMode::Inline, EMode::Later}) {
        auto unit = std::make_shared<CFakeAsyncLunDevice>(3 << 20, 512);
        auto target = std::make_shared<CIscsiTarget>("iqn.2026-01.test:same");
        target->AddLunDevice(std::shared_ptr<IAsyncLunDevice>(unit));
        CScsiDevice device(target);
        unit->SetMode(mode);
        const auto block = Pattern(512, 11);
        SDelivered delivered;
        ASSERT_TRUE(device.StartAsync(Same16(1, 0), block, 0, fakes::TestNexus(),  // to the end
                                      delivered.Deliver()));
        ASSERT_TRUE(delivered.Wait(std::chrono::seconds(5)));
        EXPECT_EQ(Answer(delivered.Answers[0]), "good");
        EXPECT_EQ(unit->TakeCalls(), std::vector<std::string>(3, "write"));
        std::string expected(512, '\0');
        for (int i = 1; i < (3 << 20) / 512; ++i) {
            expected += Text(block);
        }
        EXPECT_TRUE(std::string(unit->Bytes().data(), unit->Bytes().size()) == expected);
    }
}

// Waits (at most 5 s) until ready says so.
bool Eventually(const std::function<bool()>& ready) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!ready()) {
        if (std::chrono::steady_clock::now() > until) {
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// COMPARE AND WRITE of the library on an asynchronous unit (read, compare, write) against every
// other writer of its blocks, from the loops and from a worker: a writer that comes while the
// compare holds the blocks reaches the unit only after the compare's write has completed, and a
// compare that comes while a write is in the unit reads only after it, and so sees its data.
TEST_F(AsyncLunAdapter, CompareAndWriteOfTheLibraryStaysAtomicAgainstOtherWriters) {
    m_Unit->Info().AtomicCompareAndWrite = false;
    m_Unit->Info().CompletionTimeout = std::chrono::seconds(5);  // the worker waits for its write
    const auto lock = CLbaRangeLock::ForUnit(m_Target->GetLunDevice(0));
    const auto original = Pattern(4096, 0);
    const auto swapped = Pattern(512, 50);
    const auto written = Pattern(4096, 60);
    const auto unmap = Unmap({{0, 8}});
    struct SWriter {
        const char* Name;
        fakes::Buffer Cdb, Data;
        std::string Block2;  // what block 2 holds once the writer is done
        bool OnWorker;       // ExecuteScsiCommand on a thread of its own, as the pool runs it
    };
    const SWriter writers[] = {
        {"WRITE from a loop", Blocks(0, 8, 0x2A), written, Text(written).substr(1024, 512), false},
        {"WRITE SAME from a loop", Same10(0, 8), swapped, Text(swapped), false},
        {"UNMAP from a loop", unmap.first, unmap.second, std::string(512, '\0'), false},
        {"WRITE on a worker", Blocks(0, 8, 0x2A), written, Text(written).substr(1024, 512), true},
    };
    for (const SWriter& writer : writers) {
        for (const bool compareFirst : {true, false}) {
            SCOPED_TRACE(std::string(writer.Name) +
                         (compareFirst ? ", compare first" : ", write first"));
            m_Unit->SetMode(EMode::Inline);
            ASSERT_EQ(Answer(Run(Blocks(0, 8, 0x2A), original)), "good");
            m_Unit->TakeCalls();
            m_Unit->SetMode(EMode::Never);
            SDelivered compare;
            SDelivered write;
            std::thread worker;
            // Block 2 of the original, then the block that replaces it.
            const auto cawData = [&] {
                auto d = std::make_shared<cnt::array_t<char>>(original->data() + 1024, 512);
                d->append(swapped->data(), swapped->size());
                return d;
            }();
            auto startWriter = [&] {
                if (writer.OnWorker) {
                    worker = std::thread([&] { write.Deliver()(Run(writer.Cdb, writer.Data)); });
                } else {
                    ASSERT_TRUE(m_Device.StartAsync(writer.Cdb, writer.Data, 0, fakes::TestNexus(),
                                                    write.Deliver()));
                }
            };
            auto calls = [&](std::size_t count) {
                std::vector<std::string> seen;
                EXPECT_TRUE(Eventually([&] {
                    auto more = m_Unit->TakeCalls();
                    seen.insert(seen.end(), more.begin(), more.end());
                    return seen.size() >= count;
                }));
                return seen;
            };
            if (compareFirst) {
                ASSERT_TRUE(m_Device.StartAsync(Caw(2, 1), cawData, 0, fakes::TestNexus(),
                                                compare.Deliver()));
                EXPECT_EQ(calls(1), std::vector<std::string>{"read"});
                startWriter();
                EXPECT_TRUE(Eventually([&] { return lock->GetWaitingCount() == 1; }));
                m_Unit->ReleaseHeld();  // the compare's read
                EXPECT_EQ(calls(1), std::vector<std::string>{"write"});
                EXPECT_EQ(lock->GetWaitingCount(), 1u);  // the writer still waits
                m_Unit->SetMode(EMode::Inline);
                m_Unit->ReleaseHeld();  // the compare's write; the writer goes on now
                ASSERT_TRUE(compare.Wait(std::chrono::seconds(5)));
                EXPECT_EQ(Answer(compare.Answers[0]), "good");
            } else {
                startWriter();
                EXPECT_EQ(calls(1).size(), 1u);  // the writer's, in the unit
                ASSERT_TRUE(m_Device.StartAsync(Caw(2, 1), cawData, 0, fakes::TestNexus(),
                                                compare.Deliver()));
                EXPECT_EQ(lock->GetWaitingCount(), 1u);
                EXPECT_TRUE(m_Unit->TakeCalls().empty());  // the compare reads nothing yet
                m_Unit->SetMode(EMode::Inline);
                m_Unit->ReleaseHeld();
                ASSERT_TRUE(compare.Wait(std::chrono::seconds(5)));
                EXPECT_EQ(Answer(compare.Answers[0]), AnswerOf(CScsiExc::Miscompare));
            }
            ASSERT_TRUE(write.Wait(std::chrono::seconds(5)));
            if (worker.joinable()) {
                worker.join();
            }
            EXPECT_EQ(Answer(write.Answers[0]), "good");
            EXPECT_EQ(Stored(2, 1), writer.Block2);
        }
    }
}

// A command aborted between its steps goes no further: a compare's write is not submitted, a
// write queued behind a reservation never reaches the unit; each is still answered once (the
// answer is dropped for an aborted command, but ends it).
TEST_F(AsyncLunAdapter, AnAbortedCommandStopsBeforeItsNextStep) {
    m_Unit->Info().AtomicCompareAndWrite = false;
    const auto aborted = [](const std::function<void(bool)>& step) { step(false); };
    SDelivered compare;
    ASSERT_TRUE(m_Device.StartAsync(Caw(0, 1), std::make_shared<cnt::array_t<char>>(1024), 0,
                                    fakes::TestNexus(), compare.Deliver(), aborted));
    ASSERT_EQ(compare.Answers.size(), 1u);
    EXPECT_EQ(m_Unit->TakeCalls(), std::vector<std::string>{"read"});

    SDelivered write;
    {
        const auto held =
            CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(m_Target->GetLunDevice(0)), 0, 8, true);
        ASSERT_TRUE(m_Device.StartAsync(Blocks(0, 1, 0x2A), Pattern(512, 1), 0, fakes::TestNexus(),
                                        write.Deliver(), aborted));
    }
    ASSERT_EQ(write.Answers.size(), 1u);
    EXPECT_TRUE(m_Unit->TakeCalls().empty());
}

// What StartAsync leaves to ExecuteScsiCommand, and what it answers before the unit is called.
TEST_F(AsyncLunAdapter, StartAsyncTakesOnlyWhatNeedsNoWaiting) {
    auto refuse = [](SScsiCommandResponse) { ADD_FAILURE() << "answered"; };
    // Commands other than block I/O.
    EXPECT_FALSE(m_Device.StartAsync(fakes::MakeCdb({0x12, 0, 0, 0, 36}), nullptr, 0,
                                     fakes::TestNexus(), refuse));
    // Units that block, and LUNs without a unit.
    auto sync = std::make_shared<fakes::CMemLunDevice>(1 << 20, 512);
    const unsigned long syncLun = m_Target->AddLunDevice(sync);
    EXPECT_FALSE(
        m_Device.StartAsync(Blocks(0, 1, 0x28), nullptr, syncLun, fakes::TestNexus(), refuse));
    EXPECT_FALSE(m_Device.StartAsync(Blocks(0, 1, 0x28), nullptr, 9, fakes::TestNexus(), refuse));
    // A write into blocks a COMPARE AND WRITE holds waits in the lock's queue, not here, and
    // goes to the unit once they are free.
    int before = m_Unit->Submissions();
    SDelivered queued;
    {
        const auto held =
            CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(m_Target->GetLunDevice(0)), 0, 8, true);
        EXPECT_TRUE(m_Device.StartAsync(Blocks(4, 1, 0x2A), Pattern(512, 1), 0, fakes::TestNexus(),
                                        queued.Deliver()));
        EXPECT_EQ(m_Unit->Submissions(), before);
        EXPECT_TRUE(queued.Answers.empty());
    }
    ASSERT_EQ(queued.Answers.size(), 1u);
    EXPECT_EQ(Answer(queued.Answers[0]), "good");
    EXPECT_EQ(m_Unit->Submissions(), before + 1);
    before = m_Unit->Submissions();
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

// Physical blocks larger than the logical ones are reported as for units that block.
TEST_F(AsyncLunAdapter, PhysicalBlocksAreReportedAsForEveryUnit) {
    const auto capacity = fakes::MakeCdb({0x9E, 0x10, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 32});
    EXPECT_EQ(Run(capacity).Data->data()[13], 0);
    m_Unit->Info().PhysicalBlockSize = 4096;
    EXPECT_EQ(Run(capacity).Data->data()[13], 3);  // 2^3 blocks per physical block
    const auto limits = Run(fakes::MakeCdb({0x12, 1, 0xB0, 0, 255})).Data;
    EXPECT_EQ(fakes::HexOf(limits->data() + 6, 2), "00 08");  // optimal transfer granularity
}

}  // namespace
}  // namespace iscsilib::target
