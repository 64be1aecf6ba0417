/*
 * Exercises a file-backed unit through io_uring and through the plain CFileLunDevice, and compares
 * answers, file contents and durability. Most commands go through a CScsiDevice over a target
 * holding the unit, and the file is then read through a separate descriptor, so the checks do not
 * rely on the unit under test. One test submits to the asynchronous unit directly, with more reads
 * than its depth. The SIGKILL test starts this binary again as a writer; the two processes share
 * the file, an environment variable that describes the job, and a pipe carrying acknowledged block
 * numbers.
 */
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include <iscsilib/AsyncFileLunDevice.h>
#include <iscsilib/FileLunDevice.h>
#include <iscsilib/IscsiTarget.h>
#include <iscsilib/ScsiExc.h>
#include <iscsilib/scsi/ScsiDevice.h>

#include "fakes/Nexus.h"
#include "fakes/ScsiBytes.h"

extern char** environ;

namespace iscsilib::devices {
namespace {

using target::CScsiExc;
using target::CUnitCompletion;
using target::SScsiCommandResponse;

// 4 MiB, which is 8192 blocks of 512 bytes for the commands, or 1024 blocks of 4 KiB for the
// SIGKILL test.
constexpr int kFileSize = 4 << 20;

// Creates an empty file and extends it to kFileSize, so it reads as zeros until written. mkstemp
// replaces the X characters inside `name` itself, which is why it gets the string's own buffer.
// The caller has to unlink the file.
std::string TempPath() {
    const char* dir = std::getenv("TMPDIR");
    std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/lun-XXXXXX";
    const int fd = mkstemp(name.data());
    EXPECT_GE(fd, 0);
    EXPECT_EQ(ftruncate(fd, kFileSize), 0);
    close(fd);
    return name;
}

// Byte i is i * 13 + seed * 7 + 1, cut to eight bits: seed 1 starts 8, 21, 34. The same size and
// seed give the same bytes again, so expected data can be rebuilt instead of kept. Seeds that
// differ by a multiple of 256 give equal data.
fakes::Buffer Pattern(std::size_t size, int seed) {
    auto data = std::make_shared<cnt::array_t<char>>(size);
    for (std::size_t i = 0; i < size; ++i) {
        (*data)[i] = static_cast<char>(i * 13 + static_cast<std::size_t>(seed) * 7 + 1);
    }
    return data;
}

// Builds a 10-byte-style command with the LBA in bytes 2 to 5 and the block count in bytes 7 and
// 8, high byte first: LBA 300 becomes 00 00 01 2C. `flags` is byte 1, where 0x08 is FUA for WRITE
// (10) and UNMAP for WRITE SAME (10).
fakes::Buffer Cdb10(int opcode, int lba, int count, int flags = 0) {
    return fakes::MakeCdb({opcode, flags, (lba >> 24) & 0xFF, (lba >> 16) & 0xFF, (lba >> 8) & 0xFF,
                           lba & 0xFF, 0, (count >> 8) & 0xFF, count & 0xFF});
}

// "good", or the sense key, ASC and ASCQ of a CHECK CONDITION.
std::string Answer(const SScsiCommandResponse& response) {
    if (response.Status == SScsiCommandResponse::kGood) {
        return "good";
    }
    char text[16];
    // These indexes are two higher than the offsets in fixed-format sense data (2, 12 and 13), as
    // two bytes precede it in the buffer. A read past the end gives "5/21/00": ILLEGAL REQUEST,
    // logical block address out of range.
    std::snprintf(text, sizeof(text), "%X/%02X/%02X", (*response.Sense)[4] & 0x0F,
                  static_cast<unsigned char>((*response.Sense)[14]),
                  static_cast<unsigned char>((*response.Sense)[15]));
    return text;
}

// The file unit served both ways: on io_uring (an asynchronous unit) and on the pool (the
// CFileLunDevice itself), through the SCSI device, with the same commands and answers.
class FileUnitPaths : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        // The skip comes before the file is created, so m_Path stays empty; TearDown still runs
        // and relies on that.
        if (GetParam() && !CAsyncFileLunDevice::IsSupported()) {
            GTEST_SKIP() << "this kernel refuses io_uring";
        }
        m_Path = TempPath();
        m_File = std::make_shared<CFileLunDevice>(m_Path);
        if (GetParam()) {
            // The asynchronous unit is built over the same CFileLunDevice, here with a depth of 4.
            m_Async = std::make_shared<CAsyncFileLunDevice>(m_File, 4);
            m_Target->AddLunDevice(std::shared_ptr<target::IAsyncLunDevice>(m_Async));
        } else {
            m_Target->AddLunDevice(m_File);
        }
    }
    void TearDown() override {
        if (!m_Path.empty()) {
            unlink(m_Path.c_str());
        }
    }
    // `data` stays null for commands that send nothing to the unit.
    SScsiCommandResponse Run(const fakes::Buffer& cdb, fakes::Buffer data = nullptr) {
        return m_Device.ExecuteScsiCommand(cdb, std::move(data), 0, fakes::TestNexus());
    }
    // Reads the file through a descriptor of its own, past the unit and the SCSI device. The range
    // must lie inside the file, because a short read fails the check.
    std::string FileBytes(off_t offset, std::size_t count) const {
        std::string bytes(count, '\0');
        const int fd = open(m_Path.c_str(), O_RDONLY);
        EXPECT_EQ(pread(fd, bytes.data(), count, offset), static_cast<ssize_t>(count));
        close(fd);
        return bytes;
    }

    std::string m_Path;
    std::shared_ptr<CFileLunDevice> m_File;
    std::shared_ptr<CAsyncFileLunDevice> m_Async;
    std::shared_ptr<target::CIscsiTarget> m_Target =
        std::make_shared<target::CIscsiTarget>("iqn.2026-01.test:file");
    // Must be declared after m_Target, which its initializer uses. The unit is added later, in
    // SetUp, so the device works on a target that is still empty when it is constructed.
    target::CScsiDevice m_Device{m_Target};
};

TEST_P(FileUnitPaths, AnswersTheBlockCommandsAlike) {
    const int blocks = kFileSize / 512;
    const auto data = Pattern(64 * 1024, 1);
    // The rows run in order on one file and build on each other: the last one clears blocks 100 to
    // 107, which the first one wrote as part of 100 to 227. The rows in between stay out of that
    // range.
    const struct {
        const char* Name;
        fakes::Buffer Cdb;
        fakes::Buffer Data;
        std::string Expected;
    } cases[] = {
        {"WRITE (10) of 128 blocks", Cdb10(0x2A, 100, 128), data, "good"},
        {"WRITE (10) with FUA", Cdb10(0x2A, 300, 1, 0x08), Pattern(512, 2), "good"},
        {"READ (10) of the last block", Cdb10(0x28, blocks - 1, 1), nullptr, "good"},
        {"READ (10) beyond the end", Cdb10(0x28, blocks - 1, 2), nullptr, "5/21/00"},
        {"SYNCHRONIZE CACHE (10) of everything", Cdb10(0x35, 0, 0), nullptr, "good"},
        {"WRITE SAME (10) of a pattern", Cdb10(0x41, 400, 16), Pattern(512, 3), "good"},
        {"WRITE SAME (10) of zeros with UNMAP", Cdb10(0x41, 100, 8, 0x08),
         std::make_shared<cnt::array_t<char>>(512), "good"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        EXPECT_EQ(Answer(Run(c.Cdb, c.Data)), c.Expected);
    }
    // What the commands left is on the file and reads back through the unit.
    auto expected = std::string(data->data(), data->size());
    // The first eight blocks of the expected data are the ones cleared by WRITE SAME with zeros;
    // the other 120 must be untouched.
    std::fill(expected.begin(), expected.begin() + 8 * 512, '\0');
    EXPECT_EQ(FileBytes(100 * 512, data->size()), expected);
    const auto read = Run(Cdb10(0x28, 100, 128));
    ASSERT_EQ(Answer(read), "good");
    EXPECT_EQ(std::string(read.Data->data(), read.Data->size()), expected);
    // Block 415 is the last of the 16 written from block 400, so a count that is one short shows
    // up here.
    EXPECT_EQ(FileBytes(415 * 512, 512), std::string(Pattern(512, 3)->data(), 512));
}

// More operations than the ring takes at once (depth 4): the rest wait in the unit, in order,
// and every one completes with the right bytes.
TEST(AsyncFileLunDevice, CompletesMoreOperationsThanTheRingHolds) {
    if (!CAsyncFileLunDevice::IsSupported()) {
        GTEST_SKIP() << "this kernel refuses io_uring";
    }
    const std::string path = TempPath();
    auto file = std::make_shared<CFileLunDevice>(path);
    const auto data = Pattern(kFileSize, 4);
    file->Write(data->data(), 0, data->size());
    {
        CAsyncFileLunDevice unit(file, 4);
        // The reads start 8192 bytes apart, so 256 of them span 2 MiB and stay well inside the 4
        // MiB file.
        constexpr int kOperations = 256;
        // All buffers exist before the first submission, because the unit writes into them after
        // SubmitRead has returned and they must not move.
        std::vector<std::vector<char>> buffers(kOperations, std::vector<char>(4096));
        std::mutex mutex;
        std::condition_variable finished;
        int done = 0;
        int good = 0;
        for (int i = 0; i < kOperations; ++i) {
            unit.SubmitRead(buffers[i].data(), static_cast<std::uint64_t>(i) * 8192, 4096,
                            CUnitCompletion([&](const CScsiExc* error) {
                                // Completions can run on another thread, so the counters are
                                // changed under the mutex. Notifying while it is held keeps the
                                // waiter from leaving and destroying the condition variable during
                                // the call.
                                std::lock_guard<std::mutex> lock(mutex);
                                ++done;
                                good += error == nullptr;
                                finished.notify_all();
                            }));
        }
        std::unique_lock<std::mutex> lock(mutex);
        // `done` counts failed reads too, so an error ends the wait and shows up in `good`; a
        // completion that never comes fails after ten seconds instead of hanging.
        ASSERT_TRUE(
            finished.wait_for(lock, std::chrono::seconds(10), [&] { return done == kOperations; }));
        EXPECT_EQ(good, kOperations);
        for (int i = 0; i < kOperations; ++i) {
            EXPECT_EQ(std::memcmp(buffers[i].data(), data->data() + i * 8192, 4096), 0) << i;
        }
        // A range beyond the end fails inside the submission, as LBA OUT OF RANGE.
        std::string seen;
        // The range begins 512 bytes before the end and runs 512 bytes past it. The test still
        // holds `mutex` here, so this completion, which runs inside the call, must not lock it.
        // `seen` would stay empty if it had not run by the return.
        unit.SubmitRead(buffers[0].data(), kFileSize - 512, 1024,
                        CUnitCompletion([&](const CScsiExc* error) {
                            seen = error != nullptr ? std::to_string(error->GetError()) : "good";
                        }));
        EXPECT_EQ(seen, std::to_string(CScsiExc::LbaOutOfRange));
    }
    unlink(path.c_str());
}

// SIGKILL durability: a child process writes block after block through the SCSI device and
// reports each write as soon as it is answered GOOD; it is killed in the middle, and every
// write it reported must be on the file. The child is this test binary again (a fresh
// process, so the sanitizers see no fork of a threaded process).
TEST_P(FileUnitPaths, EveryAcknowledgedWriteSurvivesSigkill) {
    int pipeFds[2];
    ASSERT_EQ(pipe(pipeFds), 0);
    const std::string filter =
        std::string("--gtest_filter=AsyncFileLunDeviceChild.DISABLED_WritesUntilKilled");
    // The format is path, path kind and descriptor, as in "/tmp/lun-abc:1:7". The number is valid
    // in the child because pipe() descriptors are inherited across the spawn under the same
    // number.
    const std::string env = "ISCSILIB_TEST_CHILD=" + m_Path + ":" + (GetParam() ? "1" : "0") + ":" +
                            std::to_string(pipeFds[1]);
    std::vector<char*> childEnv;
    // The child gets the whole environment plus the one extra entry. The array holds bare
    // pointers, so `env` has to live until the spawn is done.
    for (char** e = environ; *e != nullptr; ++e) {
        childEnv.push_back(*e);
    }
    childEnv.push_back(const_cast<char*>(env.c_str()));
    childEnv.push_back(nullptr);
    char self[] = "/proc/self/exe";
    char disabled[] = "--gtest_also_run_disabled_tests";
    char* argv[] = {self, const_cast<char*>(filter.c_str()), disabled, nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Sends the child's standard output to /dev/null, so its test report does not mix with the
    // parent's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = 0;
    m_File.reset();  // the child writes; the parent only reads the file afterwards
    ASSERT_EQ(posix_spawn(&child, self, &actions, nullptr, argv, childEnv.data()), 0);
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end, or the pipe would never reach its end after the child
    // dies and the draining loop below would block for good.
    close(pipeFds[1]);

    std::vector<std::uint32_t> acknowledged;
    std::uint32_t block = 0;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (acknowledged.size() < 200 && std::chrono::steady_clock::now() < deadline &&
           read(pipeFds[0], &block, sizeof(block)) == sizeof(block)) {
        acknowledged.push_back(block);
    }
    kill(child, SIGKILL);
    while (read(pipeFds[0], &block, sizeof(block)) == sizeof(block)) {
        acknowledged.push_back(block);  // answered before the kill landed
    }
    close(pipeFds[0]);
    int status = 0;
    // Once the child is reaped nothing writes to the file any more, so its contents are final for
    // the checks.
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_GE(acknowledged.size(), 200u) << "the child wrote too little before the deadline";
    // The block number is both the position and the seed. The child wraps around after 1024
    // blocks, but rewriting a block gives it the same bytes, so early acknowledgements can still
    // be checked.
    for (const std::uint32_t b : acknowledged) {
        ASSERT_EQ(FileBytes(static_cast<off_t>(b) * 4096, 4096),
                  std::string(Pattern(4096, static_cast<int>(b))->data(), 4096))
            << "block " << b;
    }
}

INSTANTIATE_TEST_SUITE_P(IoUringAndPool,
                         FileUnitPaths,
                         ::testing::Values(true, false),
                         [](const auto& param) { return param.param ? "IoUring" : "Pool"; });

// The child of the SIGKILL test: writes 4 KiB blocks, each its own pattern, one after another
// for ever, and reports each block on the pipe once it is answered GOOD. Disabled: only that
// test runs it.
TEST(AsyncFileLunDeviceChild, DISABLED_WritesUntilKilled) {
    const char* spec = std::getenv("ISCSILIB_TEST_CHILD");
    ASSERT_NE(spec, nullptr) << "started by FileUnitPaths.EveryAcknowledgedWriteSurvivesSigkill";
    const std::string text = spec;
    // Split from the right, because the path may itself contain a colon: "/tmp/a:b:1:7" gives the
    // path "/tmp/a:b", the flag 1 and descriptor 7.
    const std::size_t first = text.rfind(':', text.rfind(':') - 1);
    const std::string path = text.substr(0, first);
    const bool onIoUring = text[first + 1] == '1';
    const int fd = std::atoi(text.c_str() + text.rfind(':') + 1);
    auto file = std::make_shared<CFileLunDevice>(path);
    auto target = std::make_shared<target::CIscsiTarget>("iqn.2026-01.test:child");
    if (onIoUring) {
        target->AddLunDevice(
            std::shared_ptr<target::IAsyncLunDevice>(std::make_shared<CAsyncFileLunDevice>(file)));
    } else {
        target->AddLunDevice(file);
    }
    target::CScsiDevice device(target);
    // One 4 KiB block is eight 512-byte blocks, hence the factor for the LBA and the count of 8.
    for (std::uint32_t block = 0;; block = (block + 1) % (kFileSize / 4096)) {
        const auto response = device.ExecuteScsiCommand(Cdb10(0x2A, static_cast<int>(block) * 8, 8),
                                                        Pattern(4096, static_cast<int>(block)), 0,
                                                        fakes::TestNexus());
        ASSERT_EQ(response.Status, SScsiCommandResponse::kGood);
        // The report must follow the GOOD status; sent any earlier, it would name a write that the
        // kill may still cut off.
        ASSERT_EQ(write(fd, &block, sizeof(block)), static_cast<ssize_t>(sizeof(block)));
    }
}

}  // namespace
}  // namespace iscsilib::devices
