/*
 * Runs a file-backed logical unit against real files in the temporary directory and checks what
 * reaches the disk, what is refused and how errors read. The fixture gives each test its own
 * sparse file of 1 MiB, which the unit opens by path. Tests change that file behind the unit's
 * back, inspect it through the operating system, or place a fault object over its path. Such a
 * fault object must be built after any setup writes, because it acts on the named file for as long
 * as it lives. Exception texts are compared whole, so a reworded message in the unit breaks these
 * tests.
 */
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <gtest/gtest.h>
#include <limits.h>
#include <memory>
#include <sstream>
#include <stdlib.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <iscsilib/FileLunDevice.h>
#include <iscsilib/ScsiExc.h>
#include <iscsilib/support/RuntimeExc.h>

#include "devices/FileFaults.h"
#include "iscsilib/scsi/LbaRangeLock.h"

namespace iscsilib::devices {
namespace {

// Seeds that differ modulo 256 give buffers that differ at every index, so bytes left over from
// another seed cannot pass for the expected ones. Seed 2, for example, starts 2, 15, 28.
std::vector<char> Pattern(std::size_t size, int seed) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 13 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

// A fresh file of the given size in the temporary directory, removed afterwards.
class FileLunDevice : public ::testing::Test {
protected:
    void SetUp() override {
        const char* dir = std::getenv("TMPDIR");
        // mkstemp replaces the six X's in place, so the name must end with them and be a writable
        // string.
        std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/lun-XXXXXX";
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        // Growing the empty file writes no data: its 2048 blocks of 512 bytes read as zeros, which
        // several tests rely on for the parts they never write.
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        m_Path = name;
    }
    void TearDown() override { unlink(m_Path.c_str()); }

    // Works on the path, so it can change the file while a unit holds it open. A failed ASSERT
    // here leaves only this helper, and the calling test goes on.
    void Resize(off_t size) { ASSERT_EQ(truncate(m_Path.c_str(), size), 0); }

    std::string m_Path;
};

// Opened for reading only, the file can never be changed through the unit.
TEST_F(FileLunDevice, OpenedReadOnlyReadsTheFileAndCannotWriteIt) {
    const auto data = Pattern(4096, 2);
    // The temporary unit is destroyed at the end of this statement, so the writable descriptor is
    // gone before the read-only unit opens the file.
    CFileLunDevice(m_Path).Write(data.data(), 4096, 4096);
    CFileLunDevice unit(m_Path, 512, CFileLunDevice::EOpen::ReadOnly);
    std::vector<char> back(4096);
    unit.Read(back.data(), 4096, 4096);
    EXPECT_EQ(back, data);
    EXPECT_THROW(unit.Write(data.data(), 0, 512), exc::CRuntimeExc);
    // Block 0 was never written, so zeros here show that the refused write left no trace in the
    // file.
    std::vector<char> first(512);
    unit.Read(first.data(), 0, 512);
    EXPECT_EQ(first, std::vector<char>(512, 0));
}

TEST_F(FileLunDevice, TakesItsSizeFromTheFileAndKeepsWritesAcrossReopen) {
    const auto data = Pattern(8192, 1);
    {
        CFileLunDevice unit(m_Path, 4096);
        EXPECT_EQ(unit.GetSize(), 1u << 20);
        unit.Write(data.data(), (1 << 20) - 8192, 8192);
    }
    // The file was written through a unit with 4096-byte blocks. Reopening it without a block size
    // gives 512, so the block size belongs to the object and is not kept in the file.
    CFileLunDevice again(m_Path);
    EXPECT_EQ(again.GetBlockSize(), 512);
    std::vector<char> back(8192);
    again.Read(back.data(), (1 << 20) - 8192, 8192);
    EXPECT_EQ(back, data);
    // Only the first half of the buffer is overwritten by this read; the second half still holds
    // the pattern, so the comparison stops at 4096.
    again.Read(back.data(), 0, 4096);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 4096), std::vector<char>(4096, 0));
}

TEST_F(FileLunDevice, OpensTheFileForSynchronousWrites) {
    // An acknowledged write must be on stable storage: the caching page says WCE 0.
    CFileLunDevice unit(m_Path);
    char resolved[PATH_MAX];
    // The links under /proc/self/fd show resolved paths. If the temporary directory is reached
    // through a symbolic link, m_Path itself would match none of them.
    ASSERT_NE(realpath(m_Path.c_str(), resolved), nullptr);
    bool found = false;
    for (int fd = 0; fd < 1024 && !found; ++fd) {
        // readlink adds no terminating zero; the zeroed array and the size less one supply it. For
        // a descriptor number that is not open it returns -1, and the loop moves on.
        char link[PATH_MAX] = {};
        const std::string proc = "/proc/self/fd/" + std::to_string(fd);
        const ssize_t n = readlink(proc.c_str(), link, sizeof(link) - 1);
        if (n <= 0 || std::string(link) != resolved) {
            continue;
        }
        found = true;
        std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
        std::string key;
        std::string value;
        // The file holds pairs of a key and a value. The loop stops with the value that follows
        // "flags:", which the kernel prints in octal, hence base 8 below.
        while (info >> key >> value && key != "flags:") {
        }
        const long flags = std::stol(value, nullptr, 8);
        EXPECT_EQ(flags & O_DSYNC, O_DSYNC);
        EXPECT_EQ(flags & O_ACCMODE, O_RDWR);
    }
    EXPECT_TRUE(found);
}

TEST_F(FileLunDevice, UnmapPunchesAHoleThatReadsAsZerosAndFreesTheFilesBlocks) {
    const auto data = Pattern(1 << 20, 5);
    CFileLunDevice unit(m_Path);
    ASSERT_TRUE(unit.GetCapabilities().canUnmap)
        << "the temporary directory's file system punches no holes";
    // The fixture's file is sparse, so it has to be filled first; otherwise there would be no
    // allocated blocks for the unmap to free.
    unit.Write(data.data(), 0, data.size());
    struct stat before {};
    ASSERT_EQ(stat(m_Path.c_str(), &before), 0);

    unit.Unmap(4096, 512 * 1024);
    struct stat after {};
    ASSERT_EQ(stat(m_Path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);  // the unit keeps its size
    // st_blocks counts units of 512 bytes whatever the file system's block size, so the 524288
    // bytes unmapped must lower it by at least 1024.
    EXPECT_LE(after.st_blocks, before.st_blocks - (512 * 1024) / 512);
    std::vector<char> back(data.size());
    unit.Read(back.data(), 0, back.size());
    auto expected = data;
    std::fill(expected.begin() + 4096, expected.begin() + 4096 + 512 * 1024, 0);
    EXPECT_EQ(back, expected);
    EXPECT_THROW(unit.Unmap((1 << 20) - 512, 1024), target::CScsiExc);
}

// COMPARE AND WRITE is atomic against writes to the same blocks through any object over the
// same file, so the lock follows the file, not the object.
TEST_F(FileLunDevice, TwoUnitsOverOneFileShareTheirStorageAndItsRangeLock) {
    auto first = std::make_shared<CFileLunDevice>(m_Path);
    // The second unit differs in its open mode as well, which must not change the storage key.
    auto second = std::make_shared<CFileLunDevice>(m_Path, 512, CFileLunDevice::EOpen::ReadOnly);
    const auto capabilities = first->GetCapabilities();
    EXPECT_FALSE(capabilities.volatileCache);  // O_DSYNC writes through
    EXPECT_TRUE(capabilities.mayBlock);
    EXPECT_FALSE(capabilities.storageKey.empty());
    EXPECT_EQ(second->GetCapabilities().storageKey, capabilities.storageKey);
    const auto lock = target::CLbaRangeLock::ForUnit(first);
    EXPECT_EQ(target::CLbaRangeLock::ForUnit(second), lock);

    std::string other = m_Path + "-other";
    { std::ofstream(other).write(std::string(4096, 'x').data(), 4096); }
    auto apart = std::make_shared<CFileLunDevice>(other);
    EXPECT_NE(apart->GetCapabilities().storageKey, capabilities.storageKey);
    EXPECT_NE(target::CLbaRangeLock::ForUnit(apart), lock);
    unlink(other.c_str());
}

TEST_F(FileLunDevice, RangeBeyondTheEndIsLbaOutOfRange) {
    CFileLunDevice unit(m_Path);
    std::vector<char> buffer(1024);
    // With 1024 bytes asked for, the first offset, 1048064, starts in the last block and runs 512
    // bytes over; the second starts exactly at the end.
    for (const std::uint64_t offset : {(1u << 20) - 512u, 1u << 20}) {
        SCOPED_TRACE(offset);
        try {
            unit.Read(buffer.data(), offset, 1024);
            FAIL();
        } catch (const target::CScsiExc& e) {
            EXPECT_EQ(e.GetError(), target::CScsiExc::LbaOutOfRange);
        }
        // A plain pwrite past the end would make a regular file grow, so the range has to be
        // refused before the system call.
        EXPECT_THROW(unit.Write(buffer.data(), offset, 1024), target::CScsiExc);
    }
    // The end of this range wraps round to 1 in 64 bits, so a check that merely adds offset and
    // count would accept it.
    EXPECT_THROW(unit.Read(buffer.data(), ~0ULL, 2), target::CScsiExc);
    // Zero bytes exactly at the end are in range, and the null buffer is not touched.
    unit.Read(nullptr, 1 << 20, 0);
}

TEST_F(FileLunDevice, FileShrunkUnderTheUnitIsAnErrorNotZeros) {
    CFileLunDevice unit(m_Path);
    // The unit was built while the file had 1 MiB. The ranges below lie within that size, so the
    // range check passes them and the end of the file shows up only in the read itself.
    Resize(1000);
    std::vector<char> buffer(1024);
    unit.Read(buffer.data(), 0, 512);  // still there
    try {
        unit.Read(buffer.data(), 512, 1024);  // a short read at 1000, then the end of the file
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_EQ(std::string(e.what()), "Logical unit file [" + m_Path +
                                             "] ends at byte [1000], before the [1024] bytes "
                                             "asked for.");
    }
}

TEST_F(FileLunDevice, ConstructorErrorsNameThePath) {
    struct SCase {
        std::string Path;
        int BlockSize;
        std::string Message;
    };
    // The first two cases do not use this file. For the third, 100 bytes is less than one block;
    // the fourth must complain of the block size, not of the file's size.
    Resize(100);
    const SCase cases[] = {
        {m_Path + ".missing", 512,
         "Unable to open logical unit file [" + m_Path + ".missing]: [No such file or directory]."},
        {"/dev/null", 512,
         "Logical unit file [/dev/null] is neither a regular file nor a block device."},
        {m_Path, 512,
         "Logical unit file [" + m_Path +
             "] of [100] bytes is smaller than one block of [512] "
             "bytes."},
        {m_Path, 0, "Invalid block size [0] for logical unit file [" + m_Path + "]."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Path);
        try {
            CFileLunDevice unit(c.Path, c.BlockSize);
            FAIL();
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()), c.Message);
        }
    }
}

// The system moves less than asked, or is interrupted: both loops go on from where it stopped.
TEST_F(FileLunDevice, ShortAndInterruptedTransfersGoOnFromWhereTheyStopped) {
    CFileLunDevice unit(m_Path);
    const auto data = Pattern(64 * 1024, 9);
    std::vector<char> back(data.size());
    {
        fakes::SFileFaults faults;
        faults.maxBytes = 1000;
        faults.interruptions = 2;
        // The inner scope ends the faults and their counts with the write, so the read below meets
        // a fresh set of its own.
        const fakes::CFileFaults injected(m_Path, faults);
        unit.Write(data.data(), 4096, data.size());
        const auto written = injected.Calls();
        // 65536 bytes in steps of 1000 take 65 cut transfers and a last one of 536. The bound of
        // 60 leaves a little room in how the unit divides its calls.
        EXPECT_GT(written.shortened, 60);
        EXPECT_EQ(written.interrupted, 2);
    }
    {
        fakes::SFileFaults faults;
        faults.maxBytes = 1000;
        faults.interruptions = 2;
        const fakes::CFileFaults injected(m_Path, faults);
        unit.Read(back.data(), 4096, back.size());
        EXPECT_GT(injected.Calls().shortened, 60);
        EXPECT_EQ(injected.Calls().interrupted, 2);
    }
    EXPECT_EQ(back, data);
    // Reading the file without the unit catches a mistake that the write and read loops share,
    // such as the same wrong offset, which would cancel out in the comparison above.
    std::ifstream file(m_Path, std::ios::binary);
    file.seekg(4096);
    std::vector<char> stored(data.size());
    file.read(stored.data(), static_cast<std::streamsize>(stored.size()));
    EXPECT_EQ(stored, data);
}

// A write the system cannot finish fails with the byte it stopped at and the system's reason;
// what it wrote before stays written.
TEST_F(FileLunDevice, FailedWriteNamesTheByteItStoppedAtAndTheReason) {
    struct SCase {
        const char* Name;
        int Errno;  // 0: the system writes nothing and reports no error
        std::string Reason;
    };
    const SCase cases[] = {
        {"the file system is full", ENOSPC, "No space left on device"},
        {"the disk fails", EIO, "Input/output error"},
        {"nothing written, no error", 0, "No space left on device"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // Cutting the file to nothing drops the bytes of the case before, so whatever this case
        // does not write reads as zero again.
        Resize(0);
        Resize(1 << 20);
        CFileLunDevice unit(m_Path);
        const auto data = Pattern(8192, 3);
        fakes::SFileFaults faults;
        // The write starts at 4096, so 1536 bytes get through and it stops at byte 5632 with 8192
        // - 1536 = 6656 left, the two numbers in the message.
        faults.failWriteAt = 4096 + 1536;
        faults.writeErrno = c.Errno;
        const fakes::CFileFaults injected(m_Path, faults);
        try {
            unit.Write(data.data(), 4096, data.size());
            // Unlike FAIL, this does not leave the test, so the checks after the try block still
            // run.
            ADD_FAILURE() << "the write succeeded";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to write [6656] bytes at byte [5632] of "
                      "logical unit file [" +
                          m_Path + "]: [" + c.Reason + "].");
        }
        // The fault strikes once only, so a further attempt would have succeeded; the count and
        // the exception together show that the unit gives up at the first failure.
        EXPECT_EQ(injected.Calls().failedWrites, 1);
        std::vector<char> back(data.size());
        unit.Read(back.data(), 4096, back.size());
        EXPECT_TRUE(std::equal(data.begin(), data.begin() + 1536, back.begin()));
        // The pattern has 3 at this index, so a zero proves that nothing was written past the
        // stopping point.
        EXPECT_EQ(back[1536], 0);
    }
}

// Unmapping: the punched range goes to stable storage (a sync follows the punch); a punch the
// system refuses as unsupported writes zeros instead; any other failure, of the punch or of the
// sync, is an error naming the range.
TEST_F(FileLunDevice, UnmapSyncsThePunchWritesZerosWhereHolesAreRefusedAndReportsFailures) {
    CFileLunDevice unit(m_Path);
    ASSERT_TRUE(unit.GetCapabilities().canUnmap)
        << "the temporary directory's file system punches no holes";
    struct SCase {
        const char* Name;
        int PunchErrno;
        int SyncErrno;
        std::string Reason;  // empty: the unmap succeeds
        int Syncs;
    };
    const SCase cases[] = {
        {"punched", 0, 0, "", 1},
        {"holes refused: zeros written, each of them on stable storage", EOPNOTSUPP, 0, "", 0},
        {"the punch fails", EIO, 0, "Input/output error", 0},
        {"the sync fails", 0, EIO, "Input/output error", 1},
    };
    const auto data = Pattern(64 * 1024, 7);
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // All cases share one unit and file, so the pattern is restored each time; this happens
        // before the faults are set, and the counts below cover the unmap alone.
        unit.Write(data.data(), 0, data.size());
        fakes::SFileFaults faults;
        faults.punchErrno = c.PunchErrno;
        faults.syncErrno = c.SyncErrno;
        const fakes::CFileFaults injected(m_Path, faults);
        try {
            unit.Unmap(4096, 8192);
            EXPECT_EQ(c.Reason, "") << "the unmap succeeded";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()),
                      "Failed to unmap [8192] bytes at byte [4096] of logical unit file [" +
                          m_Path + "]: [" + c.Reason + "].");
        }
        EXPECT_EQ(injected.Calls().punches, 1);
        // The fallback needs no sync because the file is open with O_DSYNC, and a punch that
        // failed has nothing to sync.
        EXPECT_EQ(injected.Calls().syncs, c.Syncs);
        // Where the unmap fails, the contents of the range are left unchecked: with a failed sync
        // the hole may already be there.
        if (c.Reason.empty()) {
            std::vector<char> back(data.size());
            unit.Read(back.data(), 0, back.size());
            auto expected = data;
            std::fill(expected.begin() + 4096, expected.begin() + 4096 + 8192, 0);
            EXPECT_EQ(back, expected);
        }
    }
}

TEST_F(FileLunDevice, ConcurrentCallsOnOneUnitKeepEachThreadsBlocks) {
    constexpr int kThreads = 8;
    constexpr std::size_t kRegion = 64 * 1024;
    // Makes the file exactly 512 KiB, one region per thread, and must come before the unit is
    // built, since the unit takes its size from the file.
    Resize(kThreads * kRegion);
    CFileLunDevice unit(m_Path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&unit, t] {
            std::vector<char> back(kRegion);
            for (int i = 0; i < 10; ++i) {
                // The 80 seeds stay distinct modulo 256, so a block from another thread or an
                // earlier round differs in every byte.
                const auto mine = Pattern(kRegion, t * 100 + i);
                unit.Write(mine.data(), static_cast<std::uint64_t>(t) * kRegion, kRegion);
                unit.Read(back.data(), static_cast<std::uint64_t>(t) * kRegion, kRegion);
                // A failed ASSERT returns from the lambda, which ends this thread's rounds but not
                // those of the others.
                ASSERT_EQ(back, mine);
            }
        });
    }
    // The threads hold a reference to the unit, so they must finish before it goes out of scope.
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace iscsilib::devices
