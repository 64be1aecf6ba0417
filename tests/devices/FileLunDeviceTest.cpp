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

#include "iscsilib/scsi/LbaRangeLock.h"

namespace iscsilib::devices {
namespace {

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
        std::string name = std::string(dir != nullptr ? dir : "/tmp") + "/lun-XXXXXX";
        const int fd = mkstemp(name.data());
        ASSERT_GE(fd, 0);
        ASSERT_EQ(ftruncate(fd, 1 << 20), 0);
        close(fd);
        m_Path = name;
    }
    void TearDown() override { unlink(m_Path.c_str()); }

    void Resize(off_t size) { ASSERT_EQ(truncate(m_Path.c_str(), size), 0); }

    std::string m_Path;
};

// Opened for reading only, the file can never be changed through the unit.
TEST_F(FileLunDevice, OpenedReadOnlyReadsTheFileAndCannotWriteIt) {
    const auto data = Pattern(4096, 2);
    CFileLunDevice(m_Path).Write(data.data(), 4096, 4096);
    CFileLunDevice unit(m_Path, 512, CFileLunDevice::EOpen::ReadOnly);
    std::vector<char> back(4096);
    unit.Read(back.data(), 4096, 4096);
    EXPECT_EQ(back, data);
    EXPECT_THROW(unit.Write(data.data(), 0, 512), exc::CRuntimeExc);
    std::vector<char> first(512);
    unit.Read(first.data(), 0, 512);
    EXPECT_EQ(first, std::vector<char>(512, 0));
}

TEST_F(FileLunDevice, TakesItsSizeFromTheFileAndKeepsWritesAcrossReopen) {
    const auto data = Pattern(8192, 1);
    {
        CFileLunDevice unit(m_Path, 4096);
        EXPECT_EQ(unit.GetSize(), 1u << 20);
        EXPECT_EQ(unit.GetBlockSize(), 4096);
        unit.Write(data.data(), (1 << 20) - 8192, 8192);
    }
    CFileLunDevice again(m_Path);
    EXPECT_EQ(again.GetBlockSize(), 512);
    std::vector<char> back(8192);
    again.Read(back.data(), (1 << 20) - 8192, 8192);
    EXPECT_EQ(back, data);
    again.Read(back.data(), 0, 4096);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 4096), std::vector<char>(4096, 0));
}

TEST_F(FileLunDevice, OpensTheFileForSynchronousWrites) {
    // An acknowledged write must be on stable storage: the caching page says WCE 0.
    CFileLunDevice unit(m_Path);
    char resolved[PATH_MAX];
    ASSERT_NE(realpath(m_Path.c_str(), resolved), nullptr);
    bool found = false;
    for (int fd = 0; fd < 1024 && !found; ++fd) {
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
    if (!unit.GetCapabilities().canUnmap) {
        GTEST_SKIP() << "the temporary directory's file system punches no holes";
    }
    unit.Write(data.data(), 0, data.size());
    struct stat before {};
    ASSERT_EQ(stat(m_Path.c_str(), &before), 0);

    unit.Unmap(4096, 512 * 1024);
    struct stat after {};
    ASSERT_EQ(stat(m_Path.c_str(), &after), 0);
    EXPECT_EQ(after.st_size, before.st_size);  // the unit keeps its size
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
    for (const std::uint64_t offset : {(1u << 20) - 512u, 1u << 20}) {
        SCOPED_TRACE(offset);
        try {
            unit.Read(buffer.data(), offset, 1024);
            FAIL();
        } catch (const target::CScsiExc& e) {
            EXPECT_EQ(e.GetError(), target::CScsiExc::LbaOutOfRange);
        }
        EXPECT_THROW(unit.Write(buffer.data(), offset, 1024), target::CScsiExc);
    }
    EXPECT_THROW(unit.Read(buffer.data(), ~0ULL, 2), target::CScsiExc);
    unit.Read(nullptr, 1 << 20, 0);
}

TEST_F(FileLunDevice, FileShrunkUnderTheUnitIsAnErrorNotZeros) {
    CFileLunDevice unit(m_Path);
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

TEST_F(FileLunDevice, ConcurrentCallsOnOneUnitKeepEachThreadsBlocks) {
    constexpr int kThreads = 8;
    constexpr std::size_t kRegion = 64 * 1024;
    Resize(kThreads * kRegion);
    CFileLunDevice unit(m_Path);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&unit, t] {
            std::vector<char> back(kRegion);
            for (int i = 0; i < 10; ++i) {
                const auto mine = Pattern(kRegion, t * 100 + i);
                unit.Write(mine.data(), static_cast<std::uint64_t>(t) * kRegion, kRegion);
                unit.Read(back.data(), static_cast<std::uint64_t>(t) * kRegion, kRegion);
                ASSERT_EQ(back, mine);
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace iscsilib::devices
