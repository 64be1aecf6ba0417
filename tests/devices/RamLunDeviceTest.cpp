/*
 * Checks a logical unit held in memory: contents, range errors, and above all that memory is taken
 * only for what is written and given back on unmap. Memory is measured in two ways, by the unit's
 * own count and by the resident size of the whole process, so the bounds on the latter leave some
 * slack. One test goes through the target and the SCSI device, to show that a single command can
 * release a whole 4 GiB unit. The last test runs writers and readers side by side on private and
 * shared regions.
 */
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <gtest/gtest.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/RamLunDevice.h>
#include <iscsilib/ScsiExc.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/Nexus.h"
#include "iscsilib/scsi/ScsiDevice.h"

namespace iscsilib::devices {
namespace {

constexpr std::uint64_t kMiB = 1ULL << 20;

// The first two fields of statm are the total and the resident size in pages, so the second is
// multiplied by the page size. The figure covers the whole process, test buffers included.
std::uint64_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t total = 0;
    std::uint64_t resident = 0;
    statm >> total >> resident;
    return resident * static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
}

// Seeds that differ modulo 256 differ at every index, so leftover data cannot be mistaken for a
// new pattern.
std::vector<char> Pattern(std::size_t size, int seed) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 7 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

TEST(RamLunDevice, StartsZeroAndReadsBackWhatWasWritten) {
    CRamLunDevice unit(kMiB, 512);
    // Filled with ones so that the zeros compared below must have come from the unit.
    std::vector<char> bytes(4096, 1);
    unit.Read(bytes.data(), kMiB - 4096, 4096);
    EXPECT_EQ(bytes, std::vector<char>(4096, 0));

    const auto data = Pattern(4096, 3);
    unit.Write(data.data(), kMiB - 4096, 4096);
    unit.Read(bytes.data(), kMiB - 4096, 4096);
    EXPECT_EQ(bytes, data);
    unit.Read(nullptr, kMiB, 0);  // zero bytes at the end are in range
    unit.Write(nullptr, 0, 0);
}

TEST(RamLunDevice, LargeUnitCostsOnlyWhatIsWritten) {
    const std::uint64_t before = ResidentBytes();
    CRamLunDevice unit(4096 * kMiB, 4096);
    const auto block = Pattern(4096, 1);
    // Touches the very end of the 4 GiB, so a unit that allocated everything up to the highest
    // written byte would break the limit below.
    unit.Write(block.data(), unit.GetSize() - 4096, 4096);
    std::vector<char> back(4096);
    unit.Read(back.data(), unit.GetSize() - 4096, 4096);
    unit.Read(back.data(), 2048 * kMiB, 4096);  // never written: zeros
    EXPECT_EQ(back, std::vector<char>(4096, 0));
    EXPECT_LT(ResidentBytes() - before, 64 * kMiB);
}

TEST(RamLunDevice, UnmapDropsWholePagesAndZeroesTheBytesOfPartlyCoveredOnes) {
    CRamLunDevice unit(kMiB, 512);
    const auto data = Pattern(64 * 1024, 2);
    unit.Write(data.data(), 0, data.size());
    const std::uint64_t written = unit.GetResidentBytes();
    EXPECT_GE(written, data.size());

    // From inside the first page to inside the last: 14 whole pages go back.
    unit.Unmap(100, data.size() - 200);
    std::vector<char> back(data.size());
    unit.Read(back.data(), 0, back.size());
    auto expected = data;
    std::fill(expected.begin() + 100, expected.end() - 100, 0);
    EXPECT_EQ(back, expected);
    // The two partly covered pages may stay resident, since each still holds 100 bytes of data.
    EXPECT_LE(unit.GetResidentBytes(), written - 14 * 4096);

    // The first 100 bytes survived the unmap above, so this one, bytes 10 to 29, has data on both
    // sides to preserve.
    unit.Unmap(10, 20);  // within one page
    unit.Read(back.data(), 0, 100);
    EXPECT_EQ(std::vector<char>(back.begin(), back.begin() + 100), [&] {
        std::vector<char> head(data.begin(), data.begin() + 100);
        std::fill(head.begin() + 10, head.begin() + 30, 0);
        return head;
    }());
    EXPECT_THROW(unit.Unmap(kMiB - 512, 1024), target::CScsiExc);
    // An empty range that starts exactly at the end is accepted.
    unit.Unmap(kMiB, 0);
}

// One UNMAP, or one WRITE SAME with UNMAP, of a whole 4 GiB unit through the SCSI device gives
// its memory back and allocates nothing on the way.
TEST(RamLunDevice, UnmapOfTheWholeUnitInOneCommandReturnsItsMemory) {
    constexpr std::uint64_t kSize = 4096 * kMiB;
    auto unit = std::make_shared<CRamLunDevice>(kSize, 512);
    auto target = std::make_shared<target::CIscsiTarget>("iqn.2024-01.test:ram");
    target->AddLunDevice(unit);
    target::CScsiDevice device(target);
    // Taking unsigned char lets the lists hold values such as 0x93 without a narrowing error; the
    // bytes are then copied into the shared char array that the device takes.
    const auto buffer = [](std::vector<unsigned char> bytes) {
        auto b = std::make_shared<cnt::array_t<char>>(bytes.size());
        std::memcpy(b->data(), bytes.data(), bytes.size());
        return b;
    };
    // UNMAP with one descriptor: LBA 0, all 2^23 blocks. WRITE SAME (16), UNMAP and NDOB set,
    // zero blocks: up to the end.
    const struct {
        const char* Name;
        std::shared_ptr<cnt::array_t<char>> Cdb;
        // Null for the WRITE SAME, which with NDOB set carries no data.
        std::shared_ptr<cnt::array_t<char>> Data;
    } commands[] = {
        {"UNMAP", buffer({0x42, 0, 0, 0, 0, 0, 0, 0, 24, 0, 0, 0, 0, 0, 0, 0}),
         buffer({0, 22, 0, 16, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x80, 0, 0, 0, 0, 0, 0})},
        {"WRITE SAME (16)", buffer({0x93, 0x09, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
         nullptr},
    };
    const auto block = Pattern(4 * kMiB, 4);
    for (const auto& command : commands) {
        SCOPED_TRACE(command.Name);
        // Writes 4 MiB at every 256 MiB, sixteen times, which makes the 64 MiB expected below.
        // Each command needs this anew because the one before it emptied the unit.
        for (std::uint64_t at = 0; at < kSize; at += kSize / 16) {
            unit->Write(block.data(), at, block.size());
        }
        const std::uint64_t processBefore = ResidentBytes();
        EXPECT_GE(unit->GetResidentBytes(), 64 * kMiB);

        ASSERT_EQ(
            device.ExecuteScsiCommand(command.Cdb, command.Data, 0, fakes::TestNexus()).Status, 0);
        EXPECT_LE(unit->GetResidentBytes(), 4 * 4096u);
        // Adding on the left avoids an unsigned subtraction that could wrap. At least 60 of the 64
        // MiB must leave the process.
        EXPECT_LE(ResidentBytes() + 60 * kMiB, processBefore);
        std::vector<char> back(4096, 1);
        unit->Read(back.data(), kSize / 2, back.size());
        EXPECT_EQ(back, std::vector<char>(4096, 0));
    }
    // The target counts the length of the ranges unmapped, 4 GiB for each command, not the 64 MiB
    // that was really held.
    EXPECT_EQ(target->GetUnmappedBytes(), 2 * kSize);
}

TEST(RamLunDevice, RangeBeyondTheEndIsLbaOutOfRange) {
    CRamLunDevice unit(kMiB, 512);
    char buffer[1024] = {};
    // The first range runs 512 bytes over the end. The second is empty but starts beyond it, which
    // is still an error. The last two wrap in 64 bits, to 501 and 511, so a check on the plain sum
    // would let them through.
    const struct {
        std::uint64_t Offset;
        std::uint64_t Count;
    } ranges[] = {{kMiB - 512, 1024}, {kMiB + 512, 0}, {~0ULL - 10, 512}, {512, ~0ULL}};
    for (const auto& r : ranges) {
        SCOPED_TRACE(r.Offset);
        try {
            // The buffer has only 1024 bytes while the last count is nearly 2^64, so the refusal
            // must come before any copying.
            unit.Read(buffer, r.Offset, r.Count);
            FAIL();
        } catch (const target::CScsiExc& e) {
            EXPECT_EQ(e.GetError(), target::CScsiExc::LbaOutOfRange);
        }
        EXPECT_THROW(unit.Write(buffer, r.Offset, r.Count), target::CScsiExc);
    }
}

TEST(RamLunDevice, RefusesSizesThatAreNotWholeBlocks) {
    // Zero is a multiple of every block size, so it needs a check of its own, as does a block size
    // of zero, by which no remainder can be taken.
    EXPECT_THROW(CRamLunDevice(0, 512), exc::CRuntimeExc);
    EXPECT_THROW(CRamLunDevice(kMiB, 0), exc::CRuntimeExc);
    try {
        CRamLunDevice(1000, 512);
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(),
                     "RAM logical unit of [1000] bytes: the size must be a positive multiple of "
                     "the block size [512].");
    }
}

TEST(RamLunDevice, ConcurrentWritersAndReadersSeeWholeWrites) {
    constexpr int kThreads = 8;
    constexpr std::size_t kRegion = 64 * 1024;
    // The lower half of the 1 MiB holds one private region per thread; the region that all threads
    // share starts at 512 KiB.
    CRamLunDevice unit(kThreads * kRegion * 2, 512);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&unit, t] {
            const auto mine = Pattern(kRegion, t);
            std::vector<char> back(kRegion);
            const std::uint64_t own = static_cast<std::uint64_t>(t) * kRegion;
            const std::uint64_t shared = kThreads * kRegion;
            const std::vector<char> fill(kRegion, static_cast<char>(t));
            for (int i = 0; i < 50; ++i) {
                unit.Write(mine.data(), own, kRegion);
                unit.Read(back.data(), own, kRegion);
                ASSERT_EQ(back, mine);
                // Every writer fills the shared region with its own byte: a reader sees one
                // writer's bytes throughout, never a mixture.
                unit.Write(fill.data(), shared, kRegion);
                // Another thread may write between this thread's write and its read, so the test
                // can ask only that all bytes are equal, not that they are its own.
                unit.Read(back.data(), shared, kRegion);
                ASSERT_EQ(std::count(back.begin(), back.end(), back[0]),
                          static_cast<std::ptrdiff_t>(kRegion));
            }
        });
    }
    // The lambdas refer to the unit, so all threads are joined before it is destroyed.
    for (auto& thread : threads) {
        thread.join();
    }
}

}  // namespace
}  // namespace iscsilib::devices
