/*
 * Tests the SCSI command layer of an iSCSI target by handing it raw CDBs and checking the status,
 * the sense bytes, the returned data and the calls that arrive at a fake unit. Small builders lay
 * out the CDBs and parameter lists; the fixture owns a target, a 1 GiB memory unit at LUN 0 and a
 * device that runs the commands. Limits and field rules are written as tables of cases run through
 * one loop, while state such as unit attentions, mode pages and caches is checked by sequences
 * whose order matters. The last groups race or hold commands on several threads to show that
 * COMPARE AND WRITE is atomic. Expected answers are full hex dumps, so a changed byte in an answer
 * shows up as a readable difference.
 */
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <gtest/gtest.h>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <iscsilib/IscsiTarget.h>
#include <iscsilib/ScsiExc.h>
#include <iscsilib/connection/SessionContext.h>
#include <iscsilib/scsi/LbaRangeLock.h>
#include <iscsilib/scsi/ScsiDevice.h>

#include "fakes/MemLunDevice.h"
#include "fakes/Nexus.h"
#include "fakes/RecordingLogSink.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::target {
namespace {

using fakes::CMemLunDevice;
using fakes::ELunOp;
using fakes::Hex;
using fakes::HexOf;
using fakes::HexRepeat;
using logging::ELevel;

// The size of the fixture's unit. It is 64-bit on purpose: tests multiply it up to 2 TiB, which a
// 32-bit constant could not hold.
constexpr std::uint64_t kGiB = 1ULL << 30;
constexpr std::uint64_t kBlocks1GiB = kGiB / 512;  // 0x200000
// The most one command may move: 64 MiB, in blocks of 512 bytes.
constexpr std::uint64_t kMaxTransferBlocks = (64ULL << 20) / 512;
// SCSI status GOOD. With it ExpectStatus demands that no sense is present at all.
constexpr int kGood = 0x00;
// SCSI status CHECK CONDITION. It comes with sense and without data, which ExpectStatus checks
// together.
constexpr int kCheck = 0x02;

using Bytes = std::vector<int>;

// Turns a list of byte values into a CDB buffer of at least 16 bytes. A one-byte literal such as
// {0x25} thus becomes 16 bytes of which only the first is set here. An empty list also gives 16
// bytes, so a test that needs a truly empty CDB has to build its buffer itself.
fakes::Buffer MakeCdb(const Bytes& bytes) {
    auto buffer = std::make_shared<cnt::array_t<char>>(std::max<std::size_t>(bytes.size(), 16));
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        (*buffer)[i] = static_cast<char>(bytes[i]);
    }
    return buffer;
}

// Writes the value big-endian, most significant byte first, into width bytes starting at the given
// index. PutBe(cdb, 7, 0x1234, 2) sets byte 7 to 0x12 and byte 8 to 0x34. Bits that do not fit the
// width are dropped, so a length of 0x10000 in a two-byte field is sent as zero.
void PutBe(Bytes& cdb, std::size_t at, std::uint64_t value, std::size_t width) {
    // The vector grows but does not shrink, and bytes skipped between its old end and the field
    // become zero. Builders rely on this for the reserved bytes they do not mention, such as byte
    // 6 of a 10-byte CDB.
    if (cdb.size() < at + width) {
        cdb.resize(at + width, 0);
    }
    for (std::size_t i = 0; i < width; ++i) {
        // For width 2 the shift is 8 for the first byte and 0 for the second; the mask keeps each
        // entry within 0 to 255, as MakeCdb expects.
        cdb[at + i] = static_cast<int>((value >> (8 * (width - 1 - i))) & 0xFF);
    }
}

// CDBs of SBC-3: a 10-byte form with a 32-bit LBA in bytes 2-5 and a 16-bit length in bytes
// 7-8, a 16-byte form with a 64-bit LBA in bytes 2-9 and a 32-bit length in bytes 10-13.
Bytes Cdb10(int opcode, std::uint64_t lba, std::uint64_t length, int byte1 = 0) {
    // After the LBA the vector ends at byte 5, so writing the length at byte 7 leaves byte 6 zero.
    // The final resize adds the control byte, also zero.
    Bytes cdb{opcode, byte1};
    PutBe(cdb, 2, lba, 4);
    PutBe(cdb, 7, length, 2);
    cdb.resize(10, 0);
    return cdb;
}
// The fields fill bytes 2 to 13, and the resize adds bytes 14 and 15 as zeros. Flags such as DPO,
// FUA, BYTCHK or the protection bits are passed ready-shifted in byte1.
Bytes Cdb16(int opcode, std::uint64_t lba, std::uint64_t length, int byte1 = 0) {
    Bytes cdb{opcode, byte1};
    PutBe(cdb, 2, lba, 8);
    PutBe(cdb, 10, length, 4);
    cdb.resize(16, 0);
    return cdb;
}
// The 6-byte form: a 21-bit LBA in bytes 1-3 and an 8-bit length in byte 4; the 12-byte form:
// a 32-bit LBA in bytes 2-5 and a 32-bit length in bytes 6-9.
Bytes Cdb6(int opcode, std::uint64_t lba, std::uint64_t length) {
    // The LBA is written as three whole bytes, so bits above the 21st land in the reserved top
    // bits of byte 1. A test uses this on purpose: LBA 0xE00010 sends E0 00 10. The length field
    // is one byte wide, and a zero in it stands for 256 blocks.
    Bytes cdb{opcode};
    PutBe(cdb, 1, lba, 3);
    PutBe(cdb, 4, length, 1);
    cdb.resize(6, 0);
    return cdb;
}
// Here the 32-bit length sits directly behind the LBA, at bytes 6 to 9, unlike the 10- and 16-byte
// forms. Bytes 10 and 11 stay zero.
Bytes Cdb12(int opcode, std::uint64_t lba, std::uint64_t length, int byte1 = 0) {
    Bytes cdb{opcode, byte1};
    PutBe(cdb, 2, lba, 4);
    PutBe(cdb, 6, length, 4);
    cdb.resize(12, 0);
    return cdb;
}
Bytes Read10(std::uint64_t lba, std::uint64_t n) {
    return Cdb10(0x28, lba, n);
}
Bytes Write10(std::uint64_t lba, std::uint64_t n) {
    return Cdb10(0x2A, lba, n);
}
// BYTCHK is a two-bit field in bits 1 and 2 of byte 1, hence the shift: 1 becomes 0x02 and 3
// becomes 0x06.
Bytes Verify10(int bytchk, std::uint64_t lba, std::uint64_t n) {
    return Cdb10(0x2F, lba, n, bytchk << 1);
}
Bytes Sync10(std::uint64_t lba, std::uint64_t n) {
    return Cdb10(0x35, lba, n);
}
Bytes Read16(std::uint64_t lba, std::uint64_t n) {
    return Cdb16(0x88, lba, n);
}
Bytes Write16(std::uint64_t lba, std::uint64_t n) {
    return Cdb16(0x8A, lba, n);
}
Bytes Sync16(std::uint64_t lba, std::uint64_t n) {
    return Cdb16(0x91, lba, n);
}
// The service action is given as the whole of byte 1, although the field is only its low five
// bits. That allows a case like 0xF0, whose low five bits are still 0x10 and which must be taken
// as READ CAPACITY (16).
Bytes ReadCapacity16(std::uint32_t allocationLength, int serviceAction = 0x10) {
    Bytes cdb{0x9E, serviceAction};
    PutBe(cdb, 10, allocationLength, 4);
    cdb.resize(16, 0);
    return cdb;
}
// byte2 holds the page control in its top two bits and the page code in the low six. For the
// caching page 0x08 this gives 0x48 for the changeable values, 0x88 for the defaults and 0xC8 for
// the saved values. dbd is the whole of byte 1, so the bit is passed as 0x08.
Bytes ModeSense6(int byte2, int dbd = 0, int allocationLength = 0xFF) {
    return {0x1A, dbd, byte2, 0, allocationLength, 0};
}
// The allocation length goes into byte 4 alone, so it must stay within 0 to 255; a larger value
// would be cut to its low byte in MakeCdb.
Bytes Inquiry(int evpd, int page, int allocationLength = 0xFF) {
    return {0x12, evpd, page, 0, allocationLength, 0};
}

// Builds the whole expected sense: a two-byte length of 0x0E, then 14 bytes in fixed format. Those
// are F0, a zero, the key, four zero INFORMATION bytes, the additional length 6, four zeros, and
// ASC with ASCQ. A test that expects a non-zero INFORMATION field, as for a miscompare, must build
// its own text.
std::string SenseHex(int key, int asc, int ascq) {
    // Sixteen bytes print as 47 characters plus the terminator, so the buffer has room to spare.
    char text[64];
    std::snprintf(text, sizeof(text), "00 0E F0 00 %02X 00 00 00 00 06 00 00 00 00 %02X %02X", key,
                  asc, ascq);
    return text;
}

// Gives text in the form that HexOf uses, so that padded ASCII fields can be joined with hex
// literals into one expected dump.
std::string AsciiHex(const std::string& text) {
    return HexOf(text.data(), text.size());
}

// The default fill is not zero because zeros can mean something here: blocks of zeros count as
// deallocated, and WRITE SAME with the UNMAP bit turns a zero block into an unmap.
fakes::Buffer DataOf(std::size_t size, char fill = 0x5A) {
    auto buffer = std::make_shared<cnt::array_t<char>>(size);
    std::fill(buffer->begin(), buffer->end(), fill);
    return buffer;
}

// Byte i is (31 * i + seed) mod 256, so seed 1 starts 1, 32, 63. As 31 is odd, 256 neighbouring
// bytes all differ, and two seeds between 0 and 255 differ at each position. The sequence repeats
// after 256 bytes, so all 512-byte blocks of one pattern are equal: a shift by whole blocks shows
// in the recorded offsets, not in the contents.
std::vector<char> Pattern(std::size_t size, int seed) {
    std::vector<char> bytes(size);
    for (std::size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<char>((i * 31 + static_cast<std::size_t>(seed)) & 0xFF);
    }
    return bytes;
}

// An empty vector still gives a buffer object, of size zero, which is not the same input as the
// nullptr used for a command without Data-Out.
fakes::Buffer BufferOf(const std::vector<char>& bytes) {
    return std::make_shared<cnt::array_t<char>>(bytes.data(), bytes.size());
}

// Checks one answer completely. For GOOD the sense arguments are ignored and the sense pointer
// must be null; otherwise there must be no data and the sense must equal SenseHex byte for byte.
// The ASSERT leaves only this helper, so the calling test goes on with its next step after a wrong
// status.
void ExpectStatus(const SScsiCommandResponse& response, int status, int key, int asc, int ascq) {
    ASSERT_EQ(response.Status, status);
    if (status == kGood) {
        EXPECT_EQ(response.Sense, nullptr);
    } else {
        // An answer carries either data or sense. Data left over beside a CHECK CONDITION would be
        // sent for a command that failed.
        EXPECT_EQ(response.Data, nullptr);
        EXPECT_EQ(HexOf(response.Sense), SenseHex(key, asc, ascq));
    }
}

// One command, the answer it must get and the unit calls it may make.
struct SCase {
    const char* Name;
    Bytes Cdb;
    std::size_t DataSize;  // bytes of write data sent with the command
    // The LUN field as the initiator sends it, not a plain unit number: 0x4000 is LUN 0 in flat
    // form, and 0x0100 names bus 1.
    unsigned long Lun;
    int Status;
    // Key, Asc and Ascq are compared only when Status is not GOOD; the GOOD rows leave them at
    // zero.
    int Key;
    int Asc;
    int Ascq;
    std::size_t IoCalls;  // Read, Write and Flush calls the unit receives
};

// One target with LUN 0, a 1 GiB unit of 512-byte blocks.
class ScsiDevice : public ::testing::Test {
protected:
    // Runs one command on the fixture's device for the default test nexus. Leaving out the data
    // means a command without Data-Out, and leaving out the LUN addresses the fixture's unit.
    // Since the nexus is the same for each call, a pending unit attention is seen by whichever
    // call comes first.
    SScsiCommandResponse Run(const Bytes& cdb,
                             fakes::Buffer data = nullptr,
                             unsigned long lun = 0) {
        return m_Device.ExecuteScsiCommand(MakeCdb(cdb), std::move(data), lun, fakes::TestNexus());
    }
    // Adds a unit of the given geometry and returns its LUN.
    unsigned long AddUnit(std::uint64_t size, int blockSize) {
        // LUNs are given out in the order of adding. The fixture's own unit takes 0, so the first
        // unit a test adds becomes LUN 1, and some expected log lines depend on that.
        return m_Target->AddLunDevice(std::make_shared<CMemLunDevice>(size, blockSize));
    }
    // Counts what reached m_Unit and ignores the other units of the target. Size queries and other
    // calls are left out, so a command may ask for the geometry and still count as having done no
    // I/O.
    std::size_t IoCalls() const {
        std::size_t n = 0;
        for (const auto& call : m_Unit->Calls()) {
            // Each comparison yields a bool, so the sum grows by one for a matching call and by
            // zero for another.
            n += call.Op == ELunOp::Read || call.Op == ELunOp::Write || call.Op == ELunOp::Flush;
        }
        return n;
    }
    // Runs the cases in order against the one shared unit. Taking the array by reference lets the
    // compiler deduce its length, and SCOPED_TRACE puts the name of the case into each failure
    // message.
    template <std::size_t N>
    void ExpectEach(const SCase (&cases)[N]) {
        for (const auto& c : cases) {
            SCOPED_TRACE(c.Name);
            // The fake keeps its calls from all earlier cases, so each case is judged by the
            // growth of the count and not by its total.
            const std::size_t before = IoCalls();
            const auto response = Run(c.Cdb, c.DataSize != 0 ? DataOf(c.DataSize) : nullptr, c.Lun);
            ExpectStatus(response, c.Status, c.Key, c.Asc, c.Ascq);
            EXPECT_EQ(IoCalls() - before, c.IoCalls);
        }
    }

    // The declaration order of these members matters, because C++ initialises them in that order:
    // the device needs the target, and adding the unit needs both target and unit.
    std::shared_ptr<CIscsiTarget> m_Target =
        std::make_shared<CIscsiTarget>("iqn.2024-01.test:disk");
    std::shared_ptr<CMemLunDevice> m_Unit = std::make_shared<CMemLunDevice>(kGiB, 512);
    // The device is built while the target still has no units. Units added later, here or inside a
    // test, must therefore be found when a command runs.
    CScsiDevice m_Device{m_Target};
    // Initialising this member is what adds the unit. As it is the first one added, its LUN is 0.
    const unsigned long m_Lun = m_Target->AddLunDevice(m_Unit);
};

// ---------------------------------------------------------------------------------------
// Status and sense of every command, with the range and size limits of block commands.

TEST_F(ScsiDevice, AnswersEachCommandWithItsStatusAndSense) {
    // The first LBA that does not exist. A transfer of n blocks at an LBA is in range when LBA + n
    // is at most end, so zero blocks at end are allowed and zero blocks at end + 1 are not.
    const std::uint64_t end = kBlocks1GiB;
    // 64 MiB of 512-byte blocks is 131072 blocks. Exactly that many are accepted, and one more is
    // refused as an invalid field rather than as an LBA out of range.
    const std::uint64_t maxBlocks = kMaxTransferBlocks;
    // Some rows fix the order of the checks. An unknown opcode at a LUN without unit reports the
    // LUN (25h), not the opcode (20h), and a READ of 2^32-1 blocks reports the range (21h) before
    // the size limit (24h). For WRITE the rows show whole blocks being taken: 4095 bytes make
    // seven blocks, 511 bytes none, and the unit is still called once.
    const SCase cases[] = {
        {"TEST UNIT READY, LUN without unit", {0x00}, 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"READ (10) of the last block", Read10(end - 1, 1), 0, 0, kGood, 0, 0, 0, 1},
        {"READ (10) one block past the end", Read10(end, 1), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (10) across the end", Read10(end - 1, 2), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (10) of zero blocks at the end", Read10(end, 0), 0, 0, kGood, 0, 0, 0, 1},
        {"READ (10) of zero blocks past the end", Read10(end + 1, 0), 0, 0, kCheck, 0x05, 0x21,
         0x00, 0},
        {"READ (10) at LBA 2^31", Read10(0x80000000, 1), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (10) at LBA -1", Read10(0xFFFFFFFF, 1), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (16) at LBA 2^64-1, sum overflows", Read16(~0ULL, 2), 0, 0, kCheck, 0x05, 0x21, 0x00,
         0},
        {"READ (16) of 2^32-1 blocks", Read16(0, 0xFFFFFFFF), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (16) of 64 MiB", Read16(0, maxBlocks), 0, 0, kGood, 0, 0, 0, 1},
        {"READ (16) above 64 MiB", Read16(0, maxBlocks + 1), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"READ (10), LUN without unit", Read10(0, 1), 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"WRITE (10) with its data", Write10(0, 8), 4096, 0, kGood, 0, 0, 0, 1},
        {"WRITE (10) one byte short: the seven whole blocks", Write10(0, 8), 4095, 0, kGood, 0, 0,
         0, 1},
        {"WRITE (10) one byte too many: the eight blocks", Write10(0, 8), 4097, 0, kGood, 0, 0, 0,
         1},
        {"WRITE (10) with less than a block: a write of no blocks", Write10(0, 8), 511, 0, kGood, 0,
         0, 0, 1},
        {"WRITE (10) of zero blocks", Write10(0, 0), 0, 0, kGood, 0, 0, 0, 1},
        {"WRITE (16) past the end", Write16(end, 1), 512, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"WRITE (16) above 64 MiB", Write16(0, maxBlocks + 1), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE (10), LUN without unit", Write10(0, 1), 512, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"VERIFY (10), BYTCHK 0", Verify10(0, 0, 8), 0, 0, kGood, 0, 0, 0, 0},
        {"VERIFY (10), BYTCHK 0 past the end", Verify10(0, end - 1, 2), 0, 0, kCheck, 0x05, 0x21,
         0x00, 0},
        {"VERIFY (10), BYTCHK 2", Verify10(2, 0, 1), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"VERIFY (10), BYTCHK 3", Verify10(3, 0, 1), 512, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"VERIFY (10), BYTCHK 1 without data", Verify10(1, 0, 1), 0, 0, kCheck, 0x04, 0x3E, 0x01,
         0},
        {"VERIFY (10), LUN without unit", Verify10(0, 0, 1), 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"SYNCHRONIZE CACHE (10) of the whole unit", Sync10(0, 0), 0, 0, kGood, 0, 0, 0, 0},
        {"SYNCHRONIZE CACHE (16) of the last block", Sync16(end - 1, 1), 0, 0, kGood, 0, 0, 0, 0},
        {"SYNCHRONIZE CACHE (10) across the end", Sync10(end - 1, 2), 0, 0, kCheck, 0x05, 0x21,
         0x00, 0},
        {"SYNCHRONIZE CACHE (16) to the end from past it", Sync16(end + 1, 0), 0, 0, kCheck, 0x05,
         0x21, 0x00, 0},
        {"SYNCHRONIZE CACHE (10), LUN without unit", Sync10(0, 0), 0, 9, kCheck, 0x05, 0x25, 0x00,
         0},
        {"INQUIRY, LUN without unit", Inquiry(0, 0), 0, 5, kGood, 0, 0, 0, 0},
        {"INQUIRY of a VPD page, LUN without unit", Inquiry(1, 0x80), 0, 5, kCheck, 0x05, 0x25,
         0x00, 0},
        {"unknown opcode, LUN without unit", {0xC0}, 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"READ (10), LUN 0 in flat form", Read10(0, 1), 0, 0x4000, kCheck, 0x05, 0x25, 0x00, 0},
        {"READ (10), LUN 0 on bus 1", Read10(0, 1), 0, 0x0100, kCheck, 0x05, 0x25, 0x00, 0},
        {"READ (10), LUN 0 with a second level", Read10(0, 1), 0, 0x1'0000, kCheck, 0x05, 0x25,
         0x00, 0},
        {"READ (10), extended LUN form", Read10(0, 1), 0, 0xC000, kCheck, 0x05, 0x25, 0x00, 0},
        {"INQUIRY of VPD page 0xB5", Inquiry(1, 0xB5), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"INQUIRY of VPD page 0xB2, unit without unmapping", Inquiry(1, 0xB2), 0, 0, kCheck, 0x05,
         0x24, 0x00, 0},
        {"READ CAPACITY (10), LUN without unit", {0x25}, 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"READ CAPACITY (16), LUN without unit", ReadCapacity16(32), 0, 9, kCheck, 0x05, 0x25, 0x00,
         0},
        {"SERVICE ACTION IN (16), service action 0x11", ReadCapacity16(32, 0x11), 0, 0, kCheck,
         0x05, 0x24, 0x00, 0},
        {"SERVICE ACTION IN (16), service action 0", ReadCapacity16(32, 0x00), 0, 0, kCheck, 0x05,
         0x24, 0x00, 0},
        {"SERVICE ACTION IN (16), READ CAPACITY (16) with the upper bits set",
         ReadCapacity16(32, 0xF0), 0, 0, kGood, 0, 0, 0, 0},
        {"MODE SENSE (6), LUN without unit", ModeSense6(0x08), 0, 9, kCheck, 0x05, 0x25, 0x00, 0},
        {"MODE SENSE (6), changeable values of all pages", ModeSense6(0x7F), 0, 0, kGood, 0, 0, 0,
         0},
        {"MODE SENSE (6), saved values", ModeSense6(0xCA), 0, 0, kCheck, 0x05, 0x39, 0x00, 0},
        {"MODE SENSE (6), page 0x00", ModeSense6(0x00), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"MODE SENSE (6), page 0x01", ModeSense6(0x01), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"MODE SENSE (6), default values of the caching page", ModeSense6(0x88), 0, 0, kGood, 0, 0,
         0, 0},
        {"REPORT LUNS, LUN without unit", {0xA0}, 0, 3, kGood, 0, 0, 0, 0},
        {"REPORT LUNS, LUN field in no known form",
         {0xA0},
         0,
         0xFFFF'FFFF'FFFF'FFFF,
         kGood,
         0,
         0,
         0,
         0},
        {"MAINTENANCE OUT", {0xA4}, 0, 0, kCheck, 0x05, 0x20, 0x00, 0},
        {"MODE SELECT (6) without PF", {0x15}, 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"ORWRITE (16) of no blocks", {0x8B}, 0, 0, kGood, 0, 0, 0, 0},
        {"UNMAP, unit without unmapping", {0x42}, 0, 0, kCheck, 0x05, 0x20, 0x00, 0},
    };
    // The SYNCHRONIZE CACHE rows expect no I/O call because the fixture's unit has no cache to
    // flush. Flushing is tested with a different fake.
    ExpectEach(cases);
}

// Before a write's data is solicited: the Expected Data Transfer Length must be what the CDB
// writes, within the limit; nothing reaches the unit.
TEST_F(ScsiDevice, ChecksTheDataOutOfAWriteBeforeItIsSolicited) {
    struct SDataOutCase {
        const char* Name;
        Bytes Cdb;
        // The byte count the initiator announces before it sends anything. No buffer exists at
        // this point, so the check can rely on the CDB and on this number alone.
        std::uint64_t ExpectedLength;
        unsigned long Lun;
        int Status;
        int Key;
        int Asc;
    };
    const std::uint64_t maxBlocks = kMaxTransferBlocks;
    // This unit becomes LUN 1. It lets the last row show that a write to a read-only unit is
    // refused before its data is asked for.
    const unsigned long readOnly = m_Target->AddLunDevice(
        std::make_shared<CMemLunDevice>(kGiB, 512), CIscsiTarget::ELunAccess::ReadOnly);
    // For a WRITE a shorter or longer announcement is a residual and passes: eight blocks with
    // 4095 bytes, or one block with 1 KiB. Above 64 MiB it is refused even if the CDB writes a
    // single block. VERIFY with BYTCHK 1 is stricter, since 512 bytes for two blocks are refused
    // at once.
    const SDataOutCase cases[] = {
        {"WRITE (10) of its length", Write10(0, 8), 4096, 0, kGood, 0, 0},
        {"WRITE (10) of zero blocks", Write10(0, 0), 0, 0, kGood, 0, 0},
        {"WRITE (10) one byte short: a residual", Write10(0, 8), 4095, 0, kGood, 0, 0},
        {"WRITE (10) of one block with 96 MiB expected", Write10(0, 1), 96ULL << 20, 0, kCheck,
         0x05, 0x24},
        {"WRITE (10) of one block with 1 KiB expected: a residual", Write10(0, 1), 1024, 0, kGood,
         0, 0},
        {"WRITE (16) of 64 MiB", Write16(0, maxBlocks), maxBlocks * 512, 0, kGood, 0, 0},
        {"WRITE (16) above 64 MiB", Write16(0, maxBlocks + 1), (maxBlocks + 1) * 512, 0, kCheck,
         0x05, 0x24},
        {"WRITE (16) of 2^32-1 blocks, nothing expected", Write16(0, 0xFFFFFFFF), 0, 0, kCheck,
         0x05, 0x21},
        {"WRITE (16) past the end", Write16(kBlocks1GiB, 1), 512, 0, kCheck, 0x05, 0x21},
        {"VERIFY (10) with BYTCHK 1", Verify10(1, 0, 2), 1024, 0, kGood, 0, 0},
        {"VERIFY (10) with BYTCHK 1 and a wrong length", Verify10(1, 0, 2), 512, 0, kCheck, 0x05,
         0x24},
        {"VERIFY (10) with BYTCHK 0 is left to its execution", Verify10(0, 0, 2), 512, 0, kGood, 0,
         0},
        {"a command without a Data-Out rule", {0x55}, 100, 0, kGood, 0, 0},
        {"a command without a Data-Out rule above 64 MiB",
         {0x55},
         (64ULL << 20) + 1,
         0,
         kCheck,
         0x05,
         0x24},
        {"a LUN without unit", Write10(0, 1), 512, 9, kCheck, 0x05, 0x25},
        {"WRITE (10) to a read-only unit", Write10(0, 1), 512, readOnly, kCheck, 0x07, 0x27},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // CheckDataOut returns an optional answer. Empty means that the data may be requested; a
        // value is the finished CHECK CONDITION to send instead.
        const auto refusal =
            m_Device.CheckDataOut(MakeCdb(c.Cdb), c.Lun, c.ExpectedLength, fakes::TestNexus());
        if (c.Status == kGood) {
            EXPECT_FALSE(refusal.has_value());
        } else {
            // The assertion must come before the dereference, as reading an empty optional is
            // undefined behaviour.
            ASSERT_TRUE(refusal.has_value());
            ExpectStatus(*refusal, c.Status, c.Key, c.Asc, 0x00);
        }
    }
    // The fixture is new for this test, so the total itself must be zero, without a count taken
    // beforehand.
    EXPECT_EQ(IoCalls(), 0u);
}

// A CDB that is empty or null carries no opcode to dispatch on. Both must come back as HARDWARE
// ERROR with 44h/00h instead of being read. The empty buffer is made by hand because MakeCdb pads
// to 16 bytes.
TEST_F(ScsiDevice, AnswersAnEmptyOrAbsentCdbWithInternalTargetFailure) {
    ExpectStatus(m_Device.ExecuteScsiCommand(std::make_shared<cnt::array_t<char>>(), nullptr, 0,
                                             fakes::TestNexus()),
                 kCheck, 0x04, 0x44, 0x00);
    ExpectStatus(m_Device.ExecuteScsiCommand(nullptr, nullptr, 0, fakes::TestNexus()), kCheck, 0x04,
                 0x44, 0x00);
}

// The sink has to exist before the commands run so that it receives their lines. Both commands
// fail, and the count of two shows that a failure logs a single line and not one per layer of the
// exception.
TEST_F(ScsiDevice, LogsAFailedCommandAsOneErrorLineWithTheOpcodeInHex) {
    fakes::CRecordingLogSink log;
    ExpectStatus(Run({0xA4}), kCheck, 0x05, 0x20, 0x00);
    ExpectStatus(Run(Read10(0, 1), nullptr, 0x4000), kCheck, 0x05, 0x25, 0x00);
    const auto lines = log.Lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].Level, ELevel::Error);
    // The text joins the outer error and its cause with " <- ". LUN 0 prints as a plain number
    // here, while the field 0x4000 in the next check prints as 16 hex digits.
    EXPECT_EQ(lines[0].Text,
              "SCSI command [0xA4] for logical unit [0] failed. Invalid command operation code. <- "
              "Unknown SCSI command.");
    EXPECT_NE(lines[1].Text.find("SCSI command [0x28] for logical unit [0x0000000000004000]"),
              std::string::npos)
        << lines[1].Text;
}

// Gives the device a session, which the fixture's device lacks, and expects the initiator, the
// target and the session number in each error line. Two different paths are covered: a command
// refused before it reaches a unit, and a failure raised by the unit itself.
TEST_F(ScsiDevice, AFailedCommandOfASessionNamesItsInitiator) {
    auto session = std::make_shared<CSessionContext>(7);
    session->SetInitiatorName("iqn.2024-01.test:host");
    session->SetTargetName("iqn.2024-01.test:disk");
    // This second device works on the same target, so it sees the fixture's unit at LUN 0 and
    // still nothing at LUN 9.
    CScsiDevice device(m_Target, session);
    fakes::CRecordingLogSink log;
    ExpectStatus(device.ExecuteScsiCommand(MakeCdb(Read10(0, 1)), nullptr, 9, fakes::TestNexus()),
                 kCheck, 0x05, 0x25, 0x00);
    // Set after the first command, although that one would not reach the unit anyway. From here on
    // each Read of the unit throws.
    m_Unit->FailOn(ELunOp::Read, std::make_exception_ptr(std::runtime_error("disk gone")));
    ExpectStatus(device.ExecuteScsiCommand(MakeCdb(Read10(0, 1)), nullptr, 0, fakes::TestNexus()),
                 kCheck, 0x04, 0x3E, 0x01);
    const std::string who =
        " (initiator [iqn.2024-01.test:host], target [iqn.2024-01.test:disk], "
        "session [7]).";
    // Comparing the whole vector fixes the number and the order of the error lines as well as
    // their text.
    EXPECT_EQ(log.At(ELevel::Error),
              (std::vector<std::string>{
                  "SCSI command [0x28] for logical unit [9] failed" + who +
                      " Logical unit not supported. <- No logical unit at LUN [9].",
                  "Failed to read data from logical unit [0]" + who + " disk gone"}));
}

// ---------------------------------------------------------------------------------------
// READ and WRITE reach the unit with byte offsets and counts.

// Each READ and WRITE reaches the unit once, at the byte offset and count its LBA and length
// give (64-bit LBAs in the 16-byte forms). The unit reads straight into the Data-In buffer, with
// no copy in between, and stores the Data-Out as sent; zero blocks still call the unit, with a
// null buffer.
TEST_F(ScsiDevice, ReadsAndWritesReachTheUnitAtTheirByteOffsetAndCount) {
    // The unit must have more than 2^32 blocks so that LBA 0x100000001 is in range. An
    // implementation that cut the LBA to 32 bits would then read at block 1 and show the wrong
    // offset.
    auto big = std::make_shared<CMemLunDevice>(1ULL << 42, 512);  // 2^33 blocks
    const unsigned long bigLun = m_Target->AddLunDevice(big);
    struct SIoCase {
        const char* Name;
        Bytes Cdb;
        unsigned long Lun;
        ELunOp Op;
        // Offset and Count are bytes, while the CDB counts blocks. READ (10) of four blocks at LBA
        // 2 must arrive as offset 1024 and count 2048.
        std::uint64_t Offset;
        std::uint64_t Count;
    };
    const SIoCase cases[] = {
        {"READ (10)", Read10(2, 4), 0, ELunOp::Read, 1024, 2048},
        {"READ (16) beyond 32-bit LBAs", Read16(0x1'0000'0001ULL, 0x10), bigLun, ELunOp::Read,
         0x1'0000'0001ULL * 512, 0x10 * 512},
        {"READ (16) of zero blocks", Read16(5, 0), 0, ELunOp::Read, 5 * 512, 0},
        {"WRITE (10)", Write10(10, 8), 0, ELunOp::Write, 10 * 512, 4096},
        {"WRITE (16) of the last two blocks", Write16(kBlocks1GiB - 2, 2), 0, ELunOp::Write,
         (kBlocks1GiB - 2) * 512, 1024},
        {"WRITE (10) of zero blocks", Write10(6, 0), 0, ELunOp::Write, 6 * 512, 0},
    };
    // Each case takes a new seed, so data left by an earlier case cannot pass for the data of the
    // current one.
    int seed = 0;
    for (const SIoCase& c : cases) {
        SCOPED_TRACE(c.Name);
        CMemLunDevice& unit = c.Lun == bigLun ? *big : *m_Unit;
        // The fixture's unit is shared by several cases, so the check below looks at the growth of
        // its call list.
        const std::size_t callsBefore = unit.Calls().size();
        const auto bytes = Pattern(c.Count, ++seed);
        const bool read = c.Op == ELunOp::Read;
        if (read) {
            unit.Preload(c.Offset, bytes);
        }
        // For a write of zero blocks BufferOf passes an empty buffer rather than nullptr.
        const auto response = Run(c.Cdb, read ? nullptr : BufferOf(bytes), c.Lun);
        ExpectStatus(response, kGood, 0, 0, 0);
        const auto calls = unit.Calls();
        // One command must produce one call. The check is an assertion because calls.back() below
        // needs at least one entry.
        ASSERT_EQ(calls.size(), callsBefore + 1);
        const auto& call = calls.back();
        EXPECT_EQ(call.Op, c.Op);
        EXPECT_EQ(call.Offset, c.Offset);
        EXPECT_EQ(call.Count, c.Count);
        // Compares two booleans: the buffer pointer is null exactly when the count is zero.
        EXPECT_EQ(call.Buffer == nullptr, c.Count == 0);
        if (read) {
            ASSERT_NE(response.Data, nullptr);
            EXPECT_EQ(std::vector<char>(response.Data->begin(), response.Data->end()), bytes);
            if (c.Count != 0) {
                // Equal pointers prove that the unit filled the very buffer that is returned.
                // Equal contents alone would also hold if there had been a copy.
                EXPECT_EQ(call.Buffer, response.Data->data());
            }
        } else {
            EXPECT_EQ(unit.Contents(c.Offset, c.Count), bytes);
        }
    }
}

// A residual write: the whole blocks received are written, from the LBA on, and no more than
// the CDB names; what did not come stays as it was.
TEST_F(ScsiDevice, ResidualWriteWritesTheWholeBlocksReceivedAndNoMore) {
    // Prepares blocks 0 to 3 with 0x11 so that any block a later write leaves alone can be
    // recognised.
    ExpectStatus(Run(Write10(0, 4), DataOf(4 * 512, 0x11)), kGood, 0, 0, 0);
    // 1124 bytes hold two whole blocks, so blocks 0 and 1 become 0x22. The remaining 100 bytes
    // must not touch block 2.
    ExpectStatus(Run(Write10(0, 4), DataOf(2 * 512 + 100, 0x22)), kGood, 0, 0, 0);
    ExpectStatus(Run(Cdb6(0x0A, 3, 1), DataOf(100, 0x33)), kGood, 0, 0, 0);  // no whole block
    // Three blocks arrive but the CDB names one, so only block 2 becomes 0x44. Block 3 keeps 0x11,
    // which the last comparison below confirms.
    ExpectStatus(Run(Cdb16(0x8A, 2, 1), DataOf(3 * 512, 0x44)), kGood, 0, 0, 0);
    const auto blocks = Run(Read10(0, 4)).Data;
    ASSERT_TRUE(blocks);
    // One byte of each block is enough, because each write filled its blocks with a single value.
    // The expected sequence over the four blocks is 22, 22, 44, 11.
    EXPECT_EQ(HexOf(blocks->data(), 1), "22");
    EXPECT_EQ(HexOf(blocks->data() + 512, 1), "22");
    EXPECT_EQ(HexOf(blocks->data() + 1024, 1), "44");
    EXPECT_EQ(HexOf(blocks->data() + 1536, 1), "11");
    // Beyond the end or the transfer limit the command is refused as it is.
    ExpectStatus(Run(Write10(kBlocks1GiB - 1, 2), DataOf(512)), kCheck, 0x05, 0x21, 0x00);
    // Only 512 bytes were sent, yet the command is refused: the limit applies to the length in the
    // CDB, not to the data that arrived.
    ExpectStatus(Run(Write16(0, kMaxTransferBlocks + 1), DataOf(512)), kCheck, 0x05, 0x24, 0x00);
}

// A failure of the unit: any std::exception becomes LOGICAL UNIT FAILURE with a log line naming
// the LUN; a CScsiExc of the unit reaches the initiator as it is.
TEST_F(ScsiDevice, MapsFailuresOfTheUnitToSense) {
    struct SFailure {
        const char* Name;
        ELunOp Op;
        // An exception_ptr can hold any thrown type, so the table can include an int and a string
        // beside the standard and SCSI exceptions.
        std::exception_ptr Thrown;
        Bytes Cdb;
        std::size_t DataSize;
        std::string Sense;
        const char* LogLine;
    };
    // The handler decides how a failure is mapped. READ and WRITE pass a CScsiExc of the unit
    // through unchanged and turn anything else into 04h/3Eh/01h. READ CAPACITY and MODE SENSE
    // answer 04h/44h/00h, for READ CAPACITY even when the unit threw a CScsiExc of its own.
    const SFailure failures[] = {
        {"Read throws std::exception", ELunOp::Read,
         std::make_exception_ptr(std::runtime_error("disk gone")), Read10(0, 1), 0,
         SenseHex(0x04, 0x3E, 0x01), "Failed to read data from logical unit [0]."},
        {"Write throws std::exception", ELunOp::Write,
         std::make_exception_ptr(std::runtime_error("disk gone")), Write16(0, 1), 512,
         SenseHex(0x04, 0x3E, 0x01), "Failed to write data into logical unit [0]."},
        {"Read throws CScsiExc", ELunOp::Read,
         std::make_exception_ptr(CScsiExc(CScsiExc::LogicalUnitNotReady)), Read16(0, 1), 0,
         SenseHex(0x04, 0x04, 0x03), "Logical unit not ready, manual intervention required."},
        {"Write throws CScsiExc", ELunOp::Write,
         std::make_exception_ptr(CScsiExc(CScsiExc::LbaOutOfRange)), Write10(0, 1), 512,
         SenseHex(0x05, 0x21, 0x00), "Logical block address out of range."},
        {"Read reports a medium error", ELunOp::Read,
         std::make_exception_ptr(CScsiExc(CScsiExc::UnrecoveredReadError)), Read10(0, 1), 0,
         SenseHex(0x03, 0x11, 0x00), "Unrecovered read error."},
        {"Write reports a medium error", ELunOp::Write,
         std::make_exception_ptr(CScsiExc(CScsiExc::WriteError)), Write16(0, 1), 512,
         SenseHex(0x03, 0x0C, 0x00), "Write error."},
        {"Write reports its medium write-protected", ELunOp::Write,
         std::make_exception_ptr(CScsiExc(CScsiExc::WriteProtected)), Write10(0, 1), 512,
         SenseHex(0x07, 0x27, 0x00), "Write protected."},
        {"Read throws what is no std::exception", ELunOp::Read, std::make_exception_ptr(42),
         Read10(0, 1), 0, SenseHex(0x04, 0x3E, 0x01), "Failed to read data from logical unit [0]."},
        {"Write throws what is no std::exception", ELunOp::Write,
         std::make_exception_ptr(std::string("gone")), Write10(0, 1), 512,
         SenseHex(0x04, 0x3E, 0x01), "Failed to write data into logical unit [0]."},
        {"GetSize throws during READ", ELunOp::GetSize,
         std::make_exception_ptr(std::runtime_error("no size")), Read10(0, 1), 0,
         SenseHex(0x04, 0x3E, 0x01), "Failed to read data from logical unit [0]."},
        {"GetSize throws CScsiExc during READ CAPACITY",
         ELunOp::GetSize,
         std::make_exception_ptr(CScsiExc(CScsiExc::LogicalUnitNotReady)),
         {0x25},
         0,
         SenseHex(0x04, 0x44, 0x00),
         "Failed to process READ CAPACITY command."},
        {"GetSize throws during READ CAPACITY (16)", ELunOp::GetSize,
         std::make_exception_ptr(std::runtime_error("no size")), ReadCapacity16(32), 0,
         SenseHex(0x04, 0x44, 0x00), "Failed to process READ CAPACITY command."},
        {"GetSize throws during MODE SENSE", ELunOp::GetSize,
         std::make_exception_ptr(std::runtime_error("no size")), ModeSense6(0x04), 0,
         SenseHex(0x04, 0x44, 0x00), "Failed to process MODE SENSE command."},
        {"GetSize throws during VERIFY", ELunOp::GetSize,
         std::make_exception_ptr(std::runtime_error("no size")), Verify10(0, 0, 1), 0,
         SenseHex(0x04, 0x3E, 0x01), "Failed to verify data of logical unit [0]."},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.Name);
        // Each case gets its own target and unit, so the failure planted for one operation does
        // not leak into the next case.
        auto target = std::make_shared<CIscsiTarget>("t");
        auto unit = std::make_shared<CMemLunDevice>(kGiB, 512);
        unit->FailOn(f.Op, f.Thrown);
        target->AddLunDevice(unit);
        CScsiDevice device(target);
        // A sink per case keeps the log check from being met by a line of an earlier case.
        fakes::CRecordingLogSink log;
        const auto response = device.ExecuteScsiCommand(
            MakeCdb(f.Cdb), f.DataSize != 0 ? DataOf(f.DataSize) : nullptr, 0, fakes::TestNexus());
        // ExpectStatus is not used because the table already holds the complete sense text.
        ASSERT_EQ(response.Status, kCheck);
        EXPECT_EQ(HexOf(response.Sense), f.Sense);
        EXPECT_TRUE(log.Has(ELevel::Error, f.LogLine));
    }
}

// Byte offsets and the last LBA are derived with the block size, and an integer division by zero
// would end the process instead of giving an answer. The refusal therefore takes the form of each
// handler's own failure: 3Eh/01h for READ, and 44h/00h for READ CAPACITY and MODE SENSE.
TEST_F(ScsiDevice, NonPositiveBlockSizeIsRefusedNotDividedBy) {
    const unsigned long lun = AddUnit(kGiB, 0);
    ExpectStatus(Run(Read10(0, 1), nullptr, lun), kCheck, 0x04, 0x3E, 0x01);
    ExpectStatus(Run({0x25}, nullptr, lun), kCheck, 0x04, 0x44, 0x00);
    ExpectStatus(Run(ModeSense6(0x3F), nullptr, lun), kCheck, 0x04, 0x44, 0x00);
}

// ---------------------------------------------------------------------------------------
// VERIFY (10) with BYTCHK 01b compares the Data-Out with the blocks (SBC-3 5.24).

TEST_F(ScsiDevice, VerifyComparesTheSentDataWithTheBlocks) {
    // The stored data and the data sent are the same vector, so the comparison has to succeed.
    // Differences are covered by the miscompare test further down.
    const auto stored = Pattern(4096, 1);
    m_Unit->Preload(100 * 512, stored);
    ExpectStatus(Run(Verify10(1, 100, 8), BufferOf(stored)), kGood, 0, 0, 0);
    // 3 MiB: compared in several pieces.
    const std::size_t bytes = 3u << 20;
    // 3 MiB are 6144 blocks. The size makes the comparison go over more than one piece, so a wrong
    // offset in a later piece would matter.
    const auto large = Pattern(bytes, 5);
    m_Unit->Preload(0, large);
    ExpectStatus(Run(Verify10(1, 0, bytes / 512), BufferOf(large)), kGood, 0, 0, 0);

    // VERIFY needs exactly the bytes its CDB names. 4095 bytes for eight blocks fail, whereas a
    // WRITE would take the seven whole blocks.
    ExpectStatus(Run(Verify10(1, 100, 8), DataOf(4096 - 1)), kCheck, 0x04, 0x3E, 0x01);
    // Zero blocks: nothing to compare.
    ExpectStatus(Run(Verify10(1, 100, 0)), kGood, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------
// SYNCHRONIZE CACHE (SBC-3 5.22, 5.23).

TEST_F(ScsiDevice, SynchronizeCacheFlushesAUnitWithACache) {
    // This fake can flush, unlike the fixture's unit, so SYNCHRONIZE CACHE has something to call.
    auto unit = std::make_shared<fakes::CFlushingMemLunDevice>(kGiB, 512);
    const unsigned long lun = m_Target->AddLunDevice(unit);
    ExpectStatus(Run(Sync10(8, 4), nullptr, lun), kGood, 0, 0, 0);
    ExpectStatus(Run(Sync16(kBlocks1GiB - 16, 0), nullptr, lun), kGood, 0, 0, 0);  // to the end
    ExpectStatus(Run(Sync10(0, 0), nullptr, lun), kGood, 0, 0, 0);

    // Only flushes are collected, so the indexes below do not depend on other calls that the
    // commands may make.
    std::vector<fakes::SLunCall> flushes;
    for (const auto& call : unit->Calls()) {
        if (call.Op == ELunOp::Flush) {
            flushes.push_back(call);
        }
    }
    ASSERT_EQ(flushes.size(), 3u);
    // LBA 8 with four blocks becomes offset 4096 and 2048 bytes.
    EXPECT_EQ(flushes[0].Offset, 8u * 512);
    EXPECT_EQ(flushes[0].Count, 4u * 512);
    // A block count of zero means up to the end of the unit. Starting 16 blocks before the end it
    // must be resolved to 16 blocks, and starting at 0 to the whole GiB; passing on a zero count
    // would flush nothing.
    EXPECT_EQ(flushes[1].Offset, (kBlocks1GiB - 16) * 512);
    EXPECT_EQ(flushes[1].Count, 16u * 512);
    EXPECT_EQ(flushes[2].Offset, 0u);
    EXPECT_EQ(flushes[2].Count, kGiB);
}

// A failed flush has to reach the initiator, since GOOD would promise that the data is on the
// medium. It uses the same sense as a failed read or write, and the log names LUN 1, the first one
// a test adds.
TEST_F(ScsiDevice, FailedFlushIsLogicalUnitFailure) {
    auto unit = std::make_shared<fakes::CFlushingMemLunDevice>(kGiB, 512);
    unit->FailOn(ELunOp::Flush, std::make_exception_ptr(std::runtime_error("cache lost")));
    const unsigned long lun = m_Target->AddLunDevice(unit);
    fakes::CRecordingLogSink log;
    ExpectStatus(Run(Sync16(0, 1), nullptr, lun), kCheck, 0x04, 0x3E, 0x01);
    EXPECT_TRUE(log.Has(ELevel::Error, "Failed to flush logical unit [1]."));
}

// ---------------------------------------------------------------------------------------
// A unit with a volatile cache (its capabilities say so) says so, and FUA reaches its medium.

std::vector<fakes::SLunCall> WritesAndFlushes(const CMemLunDevice& unit) {
    // The calls keep their order, because a test must be able to see that a flush came after the
    // write it belongs to.
    std::vector<fakes::SLunCall> calls;
    for (const auto& call : unit.Calls()) {
        if (call.Op == ELunOp::Write || call.Op == ELunOp::Flush) {
            calls.push_back(call);
        }
    }
    return calls;
}

// Two units on one target differ only in whether they can flush. WCE may be set only for the one
// that can, because an initiator that sees it will rely on SYNCHRONIZE CACHE or FUA for
// durability.
TEST_F(ScsiDevice, CachingPageSetsWriteCacheEnabledOnlyForAUnitThatCanFlush) {
    const unsigned long cached =
        m_Target->AddLunDevice(std::make_shared<fakes::CFlushingMemLunDevice>(kGiB, 512));
    // Returns the flag byte at the given position, or -1 when the answer is absent or too short.
    // -1 cannot be confused with a real byte, which lies between 0 and 255.
    const auto flags = [this](int page, unsigned long lun, std::size_t at) {
        const auto data = Run(ModeSense6(page), nullptr, lun).Data;
        return data && data->size() > at ? static_cast<int>(static_cast<unsigned char>((*data)[at]))
                                         : -1;
    };
    // Offset 14 is byte 2 of the page: 4 bytes of header, 8 of block descriptor, then 2 into the
    // caching page.
    EXPECT_EQ(flags(0x08, m_Lun, 14), 0x10);   // DISC
    EXPECT_EQ(flags(0x08, cached, 14), 0x14);  // DISC, WCE
    // In the answer for all pages the caching page follows those of 16, 24 and 24 bytes, so its
    // flags are at 12 + 64 + 2 = 78.
    EXPECT_EQ(flags(0x3F, cached, 12 + 16 + 24 + 24 + 2), 0x14);
}

// FUA asks that the blocks are on the medium before GOOD is returned. On a unit with a cache that
// means a flush of the same range directly after the write, and a write without FUA must not cause
// one.
TEST_F(ScsiDevice, ForceUnitAccessFlushesTheWrittenBlocksBeforeGood) {
    auto unit = std::make_shared<fakes::CFlushingMemLunDevice>(kGiB, 512);
    const unsigned long lun = m_Target->AddLunDevice(unit);
    Bytes write16 = Write16(100, 2);
    // Bit 3 of byte 1 is FUA. Write16 has no parameter for that byte, so it is set afterwards.
    write16[1] = 0x08;
    ExpectStatus(Run(Cdb10(0x2A, 8, 4, 0x08), DataOf(2048), lun), kGood, 0, 0, 0);
    ExpectStatus(Run(write16, DataOf(1024), lun), kGood, 0, 0, 0);
    ExpectStatus(Run(Write10(50, 1), DataOf(512), lun), kGood, 0, 0, 0);  // no FUA: no flush

    const auto calls = WritesAndFlushes(*unit);
    // Three writes and two flushes. The exact count also shows that the write without FUA added no
    // flush.
    ASSERT_EQ(calls.size(), 5u);
    const std::pair<ELunOp, std::uint64_t> expected[] = {{ELunOp::Write, 8 * 512},
                                                         {ELunOp::Flush, 8 * 512},
                                                         {ELunOp::Write, 100 * 512},
                                                         {ELunOp::Flush, 100 * 512},
                                                         {ELunOp::Write, 50 * 512}};
    for (std::size_t i = 0; i < calls.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].Op, expected[i].first);
        EXPECT_EQ(calls[i].Offset, expected[i].second);
    }
    // The flush covers just the blocks written, four and two of them, not the whole unit.
    EXPECT_EQ(calls[1].Count, 2048u);
    EXPECT_EQ(calls[3].Count, 1024u);

    // A unit that writes through has nothing to flush.
    ExpectStatus(Run(Cdb10(0x2A, 8, 1, 0x08), DataOf(512)), kGood, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------
// A read-only unit is never written: DATA PROTECT, and WP in the mode parameter header.

TEST_F(ScsiDevice, ReadOnlyUnitRefusesEveryCommandThatChangesItWithoutCallingIt) {
    // A separate unit is added read-only while the fixture's unit on the same target stays
    // writable, which the last line of the test relies on.
    auto unit = std::make_shared<CMemLunDevice>(kGiB, 512);
    const unsigned long lun = m_Target->AddLunDevice(unit, CIscsiTarget::ELunAccess::ReadOnly);
    // Write protection is checked before the other rules. A WRITE past the end reports 07h/27h and
    // not 21h, and UNMAP reports the same although this unit could not unmap at all. Commands that
    // do not change the unit still work.
    const SCase cases[] = {
        {"WRITE (10)", Write10(0, 1), 512, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"WRITE (16)", Write16(0, 1), 512, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"WRITE (16) past the end", Write16(kBlocks1GiB, 1), 512, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"WRITE SAME (10)", {0x41}, 512, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"UNMAP", {0x42}, 24, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"COMPARE AND WRITE", {0x89}, 1024, lun, kCheck, 0x07, 0x27, 0x00, 0},
        {"READ (10)", Read10(0, 1), 0, lun, kGood, 0, 0, 0, 1},
        {"VERIFY (10), BYTCHK 0", Verify10(0, 0, 8), 0, lun, kGood, 0, 0, 0, 0},
        {"SYNCHRONIZE CACHE (10)", Sync10(0, 0), 0, lun, kGood, 0, 0, 0, 0},
        {"TEST UNIT READY", {0x00}, 0, lun, kGood, 0, 0, 0, 0},
    };
    // ExpectEach cannot be used here, because it counts calls on m_Unit and these cases address
    // another unit.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const std::size_t before = unit->Calls().size();
        const auto response = Run(c.Cdb, c.DataSize != 0 ? DataOf(c.DataSize) : nullptr, c.Lun);
        ExpectStatus(response, c.Status, c.Key, c.Asc, c.Ascq);
        // This counts all recorded calls and not just the I/O ones, so a refused command must
        // leave no recorded call behind.
        EXPECT_EQ(unit->Calls().size() - before, c.IoCalls);
    }
    // The read-write unit beside it is written.
    ExpectStatus(Run(Write10(0, 1), DataOf(512), m_Lun), kGood, 0, 0, 0);
}

// Byte 2 of the mode parameter header holds WP in its top bit and DPOFUA in bit 4. The read-only
// unit gives 0x90 and its read-write neighbour 0x10, whichever page is asked for.
TEST_F(ScsiDevice, ModeSenseSetsWriteProtectForAReadOnlyUnit) {
    const unsigned long lun = m_Target->AddLunDevice(std::make_shared<CMemLunDevice>(kGiB, 512),
                                                     CIscsiTarget::ELunAccess::ReadOnly);
    for (const int page : {0x08, 0x3F}) {
        SCOPED_TRACE(page);
        const auto readOnly = Run(ModeSense6(page), nullptr, lun).Data;
        const auto readWrite = Run(ModeSense6(page), nullptr, m_Lun).Data;
        ASSERT_TRUE(readOnly && readWrite);
        EXPECT_EQ(static_cast<unsigned char>((*readOnly)[2]), 0x90);   // WP, DPOFUA
        EXPECT_EQ(static_cast<unsigned char>((*readWrite)[2]), 0x10);  // DPOFUA
    }
}

// ---------------------------------------------------------------------------------------
// A reset of a unit is reported once to every session, on its next command to the unit.

TEST_F(ScsiDevice, ResetIsAUnitAttentionOnceForEverySessionOfTheUnit) {
    const unsigned long other = AddUnit(kGiB, 512);
    CScsiDevice second(m_Target);  // another session of the same target
    // Attaching makes the nexus known to the units before the reset. The fixture's device gets the
    // same effect from its first command, just below.
    second.Attach(fakes::TestNexus(1));
    const auto tur = [](CScsiDevice& device, unsigned long lun, int nexus) {
        return device.ExecuteScsiCommand(MakeCdb({0x00}), nullptr, lun, fakes::TestNexus(nexus));
    };
    // This command has to come before the reset. A nexus that first appears afterwards has nothing
    // to report, as the device named later shows.
    ExpectStatus(tur(m_Device, m_Lun, 0), kGood, 0, 0, 0);

    // Resets a single unit. The second unit of the target must stay without a condition.
    m_Target->NoteReset(m_Lun);
    CScsiDevice later(m_Target);  // logged in after the reset: nothing to report
    later.Attach(fakes::TestNexus(2));
    // INQUIRY neither reports nor clears it.
    ExpectStatus(Run(Inquiry(0, 0)), kGood, 0, 0, 0);
    // Each nexus gets its own copy of the condition. The first device reporting it must not clear
    // it for the second, and after its one report the next command runs normally.
    for (auto [device, nexus] : {std::pair<CScsiDevice*, int>{&m_Device, 0}, {&second, 1}}) {
        ExpectStatus(tur(*device, m_Lun, nexus), kCheck, 0x06, 0x29, 0x00);
        ExpectStatus(tur(*device, m_Lun, nexus), kGood, 0, 0, 0);
        ExpectStatus(tur(*device, other, nexus), kGood, 0, 0, 0);  // the other unit was not reset
    }
    ExpectStatus(tur(later, m_Lun, 2), kGood, 0, 0, 0);

    // A reset of every unit (target warm reset); the READ it answers does not reach the unit.
    m_Target->NoteReset(std::nullopt);
    // Taken after the reset so that the READ below can be shown to have been answered without
    // touching the unit.
    const std::size_t before = IoCalls();
    ExpectStatus(Run(Read10(0, 1)), kCheck, 0x06, 0x29, 0x00);
    EXPECT_EQ(IoCalls(), before);
    // The same READ works once the condition has been reported; the initiator has to send it again
    // itself.
    ExpectStatus(Run(Read10(0, 1)), kGood, 0, 0, 0);
    // These nexuses have sent nothing to this unit since the second reset, so it is still pending
    // for them. The session that logged in after the first reset does get this one.
    ExpectStatus(tur(second, other, 1), kCheck, 0x06, 0x29, 0x00);
    ExpectStatus(tur(later, other, 2), kCheck, 0x06, 0x29, 0x00);
}

// Unit attentions are kept per I_T nexus, for the unit (shared by every target serving it) and
// for the target; each is reported once, oldest first, and REQUEST SENSE, INQUIRY and REPORT
// LUNS follow their own rules.
TEST_F(ScsiDevice, UnitAttentionsAreReportedPerNexusAndClearedAsTheCommandsSay) {
    // The roles are: a uses the fixture's device, b a second device of the same target, and c a
    // device of another target that serves the same unit.
    const auto a = fakes::TestNexus(0);
    const auto b = fakes::TestNexus(1);
    const auto c = fakes::TestNexus(2);
    auto otherTarget = std::make_shared<CIscsiTarget>("iqn.2026-01.test:other");
    // The unit object itself is shared and not copied, so conditions kept for the unit can reach c
    // through a different target.
    otherTarget->AddLunDevice(m_Target->GetLunDevice(m_Lun));  // the same unit, another target
    CScsiDevice second(m_Target);
    CScsiDevice third(otherTarget);
    second.Attach(b);
    third.Attach(c);
    const auto run = [](CScsiDevice& device, const Bytes& cdb, const SItNexus& nexus) {
        return device.ExecuteScsiCommand(MakeCdb(cdb), nullptr, 0, nexus);
    };
    const Bytes tur{0x00};
    // Byte 4 is the allocation length, 255, enough for either format. The variant below sets the
    // DESC bit in byte 1 to ask for descriptor format.
    const Bytes requestSense{0x03, 0, 0, 0, 0xFF, 0};
    const Bytes requestSenseDesc{0x03, 0x01, 0, 0, 0xFF, 0};
    Bytes reportLuns{0xA0, 0, 0, 0, 0, 0};
    PutBe(reportLuns, 6, 64, 4);
    ExpectStatus(Run(tur), kGood, 0, 0, 0);  // attaches a

    const auto unit = CUnitAttentions::ForUnit(m_Target->GetLunDevice(m_Lun));
    // The pointer names a nexus to leave out, normally the one whose command caused the change. As
    // a result a and c get the capacity condition and b does not.
    unit->EstablishForAll(CScsiExc::CapacityDataHasChanged, &b);  // all but b
    unit->Establish(b, CScsiExc::RegistrationsPreempted);         // b only
    unit->Establish(b, CScsiExc::RegistrationsPreempted);         // not queued twice
    // This one belongs to the first target, so it is queued for a and b but not for c, whose
    // session is at the other target.
    CUnitAttentions::ForTarget(m_Target)->EstablishForAll(CScsiExc::ReportedLunsDataHasChanged);

    // a: INQUIRY passes and keeps it; TEST UNIT READY reports the unit's, then the target's.
    ExpectStatus(run(m_Device, Inquiry(0, 0), a), kGood, 0, 0, 0);
    // Sense 2Ah/09h is the capacity change of the unit. The target's 3Fh/0Eh has to wait for the
    // next command, because one answer can carry one condition.
    ExpectStatus(run(m_Device, tur, a), kCheck, 0x06, 0x2A, 0x09);
    ExpectStatus(run(m_Device, tur, a), kCheck, 0x06, 0x3F, 0x0E);
    ExpectStatus(run(m_Device, tur, a), kGood, 0, 0, 0);

    // b: REPORT LUNS clears only REPORTED LUNS DATA HAS CHANGED; REQUEST SENSE returns the
    // other as its data (fixed format) and clears it.
    ExpectStatus(run(second, reportLuns, b), kGood, 0, 0, 0);
    // REQUEST SENSE ends with GOOD and delivers the condition as ordinary data, so the sense
    // pointer stays null.
    const auto sense = run(second, requestSense, b);
    ExpectStatus(sense, kGood, 0, 0, 0);
    // 18 bytes in fixed format: key 6 in byte 2, an additional length of 0Ah in byte 7, and
    // 2Ah/05h in bytes 12 and 13. There is no two-byte length in front, unlike the sense that
    // comes with a CHECK CONDITION.
    EXPECT_EQ(HexOf(sense.Data), "70 00 06 00 00 00 00 0A 00 00 00 00 2A 05 00 00 00 00");
    // The second request finds nothing left. This also shows that the registration condition,
    // established twice, was queued once.
    EXPECT_EQ(HexOf(run(second, requestSense, b).Data),
              "70 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00");  // NO SENSE
    ExpectStatus(run(second, tur, b), kGood, 0, 0, 0);

    // c: the unit's condition reaches it through the other target; the first target's does
    // not. Descriptor format on request.
    EXPECT_EQ(HexOf(run(third, requestSenseDesc, c).Data), "72 06 2A 09 00 00 00 00");
    // GOOD shows that the condition was cleared by being returned, and that the first target's LUN
    // list change was not queued for c.
    ExpectStatus(run(third, tur, c), kGood, 0, 0, 0);

    // Two objects over one storage (the same storage key) share their conditions.
    auto twin1 = std::make_shared<CMemLunDevice>(kGiB, 512);
    auto twin2 = std::make_shared<CMemLunDevice>(kGiB, 512);
    for (const auto& twin : {twin1, twin2}) {
        SLunCapabilities capabilities;
        // The key is what ties the two objects together. Without it they would be separate units
        // with separate conditions.
        capabilities.storageKey = "/srv/disk.img";
        twin->SetCapabilities(capabilities);
    }
    // Only twin2 is added to the target. twin1 is used below merely as another handle on the same
    // storage.
    const unsigned long twinLun = m_Target->AddLunDevice(twin2);
    // The nexus must have been seen at this unit first, since a condition for all nexuses goes to
    // those attached at that moment.
    ExpectStatus(Run(tur, nullptr, twinLun), kGood, 0, 0, 0);
    CUnitAttentions::ForUnit(std::shared_ptr<ILunDevice>(twin1))
        ->EstablishForAll(CScsiExc::CapacityDataHasChanged);
    ExpectStatus(Run(tur, nullptr, twinLun), kCheck, 0x06, 0x2A, 0x09);

    // A nexus whose session ended keeps what was established for it alone, and gets it when
    // it comes back; conditions for every nexus do not reach it meanwhile.
    {
        // The inner scope destroys the device and so ends the session of nexus 3, while the nexus
        // itself stays known by name.
        CScsiDevice gone(m_Target);
        gone.Attach(fakes::TestNexus(3));
    }
    unit->Establish(fakes::TestNexus(3), CScsiExc::ReservationsReleased);
    // Established while nexus 3 is away, so it must not be waiting for it on return.
    unit->EstablishForAll(CScsiExc::ModeParametersChanged);
    CScsiDevice back(m_Target);
    // 2Ah/04h is the released reservation established for this nexus alone. The GOOD that follows
    // proves that the mode parameter change, 2Ah/01h, was not kept for it.
    ExpectStatus(run(back, tur, fakes::TestNexus(3)), kCheck, 0x06, 0x2A, 0x04);
    ExpectStatus(run(back, tur, fakes::TestNexus(3)), kGood, 0, 0, 0);
}

// ---------------------------------------------------------------------------------------
// INQUIRY (SPC-3 6.4) and its VPD pages.

std::string StandardInquiryHex() {
    // SPC-4, HISUP, TPGS 01b, CMDQUE; SAM-5, iSCSI, SPC-4 and SBC-3 in the version descriptors.
    return Hex("00 00 06 12 5B 10 00 02") + " " + AsciiHex("QUELM   ") + " " +
           AsciiHex("VIRTUAL-DISK    ") + " " + AsciiHex("0   ") + " " + HexRepeat("00", 22) +
           " 00 A0 09 60 04 60 04 C0 " + HexRepeat("00", 30);
}

// A LUN without unit answers the same data with peripheral qualifier 011b, device type 1Fh.
TEST_F(ScsiDevice, StandardInquiryDataIsTheSameWhateverLunAndSaysWhereNoUnitIs) {
    // Lengths above, equal to and below the 96 bytes of the full data: the first must not be
    // padded, and the last must cut the answer.
    for (const int length : {255, 96, 64}) {
        SCOPED_TRACE(length);
        const Bytes cdb = Inquiry(0, 0, length);
        // n bytes print as 3 * n - 1 characters, so 64 bytes are the first 191 characters of the
        // expected text.
        const std::string expected = StandardInquiryHex().substr(0, std::min(length, 96) * 3 - 1);
        const auto response = Run(cdb);
        ExpectStatus(response, kGood, 0, 0, 0);
        EXPECT_EQ(HexOf(response.Data), expected);
        // LUN 5 has no unit, and 0x4000 is a form this target does not use for LUN 0. Both must be
        // answered and not refused, as INQUIRY is how an initiator finds out what is there.
        for (const unsigned long lun : {5ul, 0x4000ul}) {
            const auto none = Run(cdb, nullptr, lun);
            ExpectStatus(none, kGood, 0, 0, 0);
            // Qualifier 011b in the top three bits and type 1Fh in the rest give 0x7F. Only this
            // first byte differs, hence the two hex digits cut from the expected text.
            EXPECT_EQ(HexOf(none.Data), "7F" + expected.substr(2));
        }
    }
}

// The page list has to agree with what can be read: a listed page must exist, and page B2h is
// refused for a unit that cannot unmap. The length byte grows from 5 to 6 with the extra page.
TEST_F(ScsiDevice, SupportedVpdPagesListTheProvisioningPageOnlyForAUnitThatCanUnmap) {
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0x00)).Data), "00 00 00 05 00 80 83 B0 B1");
    const auto thin =
        m_Target->AddLunDevice(std::make_shared<fakes::CUnmappingMemLunDevice>(kGiB, 512));
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0x00), nullptr, thin).Data), "00 00 00 06 00 80 83 B0 B1 B2");
    // The same class with unmapping switched off gets the short list. What the unit says it can do
    // decides, not its type.
    auto cannot = std::make_shared<fakes::CUnmappingMemLunDevice>(kGiB, 512);
    cannot->SetCanUnmap(false);
    const auto full = m_Target->AddLunDevice(cannot);
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0x00), nullptr, full).Data), "00 00 00 05 00 80 83 B0 B1");
}

// The serial number is how initiators recognise a disk across logins and paths, so the literal
// must not change with a build. A different hash would make existing disks look like new ones.
TEST_F(ScsiDevice, UnitSerialNumberPageCarriesSixteenCharactersOfTheUnit) {
    const auto page = Run(Inquiry(1, 0x80)).Data;
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->size(), 52u);
    // The page length, 0x10, counts the 16 characters of the serial number.
    EXPECT_EQ(HexOf(page->data(), 4), "00 80 00 10");
    // A stable hash of the target name and the LUN: the same on every build and every run.
    EXPECT_EQ(std::string(page->data() + 4, 16), "F8E0079436E602E0");
    // The spaces lie behind the 16 characters that the header counts, which makes the answer 4 +
    // 16 + 32 = 52 bytes.
    EXPECT_EQ(std::string(page->data() + 20, 32), std::string(32, ' '));
}

// The unit's T10 vendor designator, then the relative target port and the target port group
// of the portal group the session came through.
TEST_F(ScsiDevice, DeviceIdentificationPageNamesTheUnitAndTheTargetPort) {
    // 48 bytes are a 4-byte header and 0x2C = 44 bytes of designators: 4 + 24 for the vendor
    // designator and twice 8 for the port ones.
    const auto page = Run(Inquiry(1, 0x83)).Data;
    ASSERT_NE(page, nullptr);
    ASSERT_EQ(page->size(), 48u);
    EXPECT_EQ(HexOf(page->data(), 8), "00 83 00 2C 01 01 00 18");
    EXPECT_EQ(std::string(page->data() + 8, 24), "QUELM   F8E0079436E602E0");
    // Two binary designators for the target port: type 4 is the relative target port and type 5
    // the target port group. Without configured groups both are 1.
    EXPECT_EQ(HexOf(page->data() + 32, 16), "51 94 00 04 00 00 00 01 51 95 00 04 00 00 00 01");

    // The second tag is 0x0203 so that its two bytes differ. A swapped byte order would show up as
    // 03 02.
    auto groups = std::make_shared<CTargetPortGroups>(std::vector<CTargetPortGroups::SGroup>{
        {1, EAccessState::ActiveOptimized, {}}, {0x0203, EAccessState::Standby, {}}});
    CScsiDevice device(m_Target, nullptr, groups);
    // The last argument is the portal group the session came through, and the page must follow it.
    // The six zero bytes stand for an ISID whose value does not matter here.
    const auto nexus = SItNexus::Make("iqn.2026-01.test:initiator", std::string(6, '\0'),
                                      m_Target->GetTargetName(), 0x0203);
    const auto other = device.ExecuteScsiCommand(MakeCdb(Inquiry(1, 0x83)), nullptr, 0, nexus).Data;
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(HexOf(other->data() + 32, 16), "51 94 00 04 00 00 02 03 51 95 00 04 00 00 02 03");
}

// The identity comes from the target name and the LUN, so it must differ when either differs. Two
// disks with one serial would be taken by a multipath host for two paths to the same disk.
TEST_F(ScsiDevice, SerialAndDesignatorDifferBetweenUnitsAndTargets) {
    AddUnit(kGiB, 512);
    auto other = std::make_shared<CIscsiTarget>("iqn.2024-01.test:other");
    // The same unit object at the same LUN number under another target still gets a different
    // identity.
    other->AddLunDevice(m_Unit);
    CScsiDevice otherDevice(other);
    // Cuts the identifying text out of a page: 16 characters behind the 4-byte header for the
    // serial page, and the 24 of the vendor designator from byte 8 in the identification page.
    const auto serial = [](CScsiDevice& device, unsigned long lun, int page) {
        const auto data =
            device.ExecuteScsiCommand(MakeCdb(Inquiry(1, page)), nullptr, lun, fakes::TestNexus())
                .Data;
        return page == 0x80 ? std::string(data->data() + 4, 16) : std::string(data->data() + 8, 24);
    };
    for (const int page : {0x80, 0x83}) {
        SCOPED_TRACE(page);
        const std::string lun0 = serial(m_Device, 0, page);
        // Asking twice must give the same text, as nothing in it may depend on the call.
        EXPECT_EQ(serial(m_Device, 0, page), lun0);
        EXPECT_NE(serial(m_Device, 1, page), lun0);
        EXPECT_NE(serial(otherDevice, 0, page), lun0);
        for (const char c : lun0) {
            EXPECT_TRUE(c >= 0x20 && c < 0x7F) << "printable ASCII only";
        }
    }
}

// The sense only says that a field is invalid. The page code appears in the log alone, in
// lower-case hex without a prefix.
TEST_F(ScsiDevice, UnexpectedVpdPageNamesThePageInHex) {
    fakes::CRecordingLogSink log;
    ExpectStatus(Run(Inquiry(1, 0xB5)), kCheck, 0x05, 0x24, 0x00);
    EXPECT_TRUE(log.Has(ELevel::Error, "Unexpected page code [b5]."));
}

// ---------------------------------------------------------------------------------------
// READ CAPACITY (SBC-3 5.15, 5.16).

TEST_F(ScsiDevice, ReadCapacityReportsTheLastLba) {
    struct SCapacity {
        const char* Name;
        std::uint64_t Size;
        int BlockSize;
        const char* Capacity10;
        const char* Capacity16;  // the first 12 bytes; the other 20 are zero
    };
    // READ CAPACITY (16) returns the last LBA, so the number of whole blocks less one. 1 GiB gives
    // 0x200000 - 1 = 0x1FFFFF, 1000 bytes hold a single whole block and give 0, and 2 TiB of
    // 4096-byte blocks give 2^29 - 1 = 0x1FFFFFFF.
    const SCapacity cases[] = {
        {"1 GiB of 512-byte blocks", kGiB, 512, "00 1F FF FF 00 00 02 00",
         "00 00 00 00 00 1F FF FF 00 00 02 00"},
        {"4 GiB: beyond READ CAPACITY (10)", 4 * kGiB, 512, "FF FF FF FF 00 00 02 00",
         "00 00 00 00 00 7F FF FF 00 00 02 00"},
        {"1000 bytes: not a whole number of blocks", 1000, 512, "FF FF FF FF 00 00 02 00",
         "00 00 00 00 00 00 00 00 00 00 02 00"},
        {"2 TiB of 4096-byte blocks", 2 * 1024 * kGiB, 4096, "FF FF FF FF 00 00 10 00",
         "00 00 00 00 1F FF FF FF 00 00 10 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const unsigned long lun = AddUnit(c.Size, c.BlockSize);
        EXPECT_EQ(HexOf(Run({0x25}, nullptr, lun).Data), c.Capacity10);
        EXPECT_EQ(HexOf(Run(ReadCapacity16(32), nullptr, lun).Data),
                  std::string(c.Capacity16) + " " + HexRepeat("00", 20));
    }
}

// The allocation length is an upper limit. 12 cuts the 32 bytes, 64 does not pad them, and 0 is no
// error.
TEST_F(ScsiDevice, ReadCapacity16IsCutToTheAllocationLength) {
    const std::string full = "00 00 00 00 00 1F FF FF 00 00 02 00 " + HexRepeat("00", 20);
    EXPECT_EQ(HexOf(Run(ReadCapacity16(12)).Data), "00 00 00 00 00 1F FF FF 00 00 02 00");
    EXPECT_EQ(HexOf(Run(ReadCapacity16(64)).Data), full);
    const auto none = Run(ReadCapacity16(0));
    ExpectStatus(none, kGood, 0, 0, 0);
    // The data object must exist with size zero, so an empty answer is told apart from no answer.
    EXPECT_EQ(none.Data->size(), 0u);
}

// ---------------------------------------------------------------------------------------
// REPORT LUNS (SPC-3 6.21).

TEST_F(ScsiDevice, ReportLunsListsEveryUnitAtEachCommand) {
    // Bytes 6 to 9 are the allocation length, here 00 00 01 00 = 256, room for the header and 31
    // entries.
    const Bytes reportLuns{0xA0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0};
    EXPECT_EQ(HexOf(Run(reportLuns).Data), "00 00 00 08 00 00 00 00 00 00 00 00 00 00 00 00");
    AddUnit(kGiB, 512);
    // The list length has grown to 0x10 without a new device or login, so the units are read from
    // the target at each command.
    EXPECT_EQ(HexOf(Run(reportLuns).Data),
              "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 "
              "00 01 00 00 00 00 00 00");

    // A target without units still answers, with a header whose list length is zero. An initiator
    // needs this answer to learn that there is nothing to use.
    auto empty = std::make_shared<CIscsiTarget>("empty");
    CScsiDevice device(empty);
    EXPECT_EQ(
        HexOf(device.ExecuteScsiCommand(MakeCdb(reportLuns), nullptr, 0, fakes::TestNexus()).Data),
        "00 00 00 00 00 00 00 00");
}

// LUNs 0-255 in peripheral form (00 LL), 256 and above in flat form (01b and 14 bits): REPORT
// LUNS lists each in the form that its commands must use.
TEST_F(ScsiDevice, LunsFrom256OnAreListedAndReachedInFlatForm) {
    auto target = std::make_shared<CIscsiTarget>("iqn.2024-01.test:many");
    // One small object serves LUNs 0 to 299, since only the numbering matters. LUN 300 has twice
    // the capacity, so READ CAPACITY reveals which unit answered.
    auto small = std::make_shared<CMemLunDevice>(kGiB, 512);
    auto unit300 = std::make_shared<CMemLunDevice>(2 * kGiB, 512);
    for (int i = 0; i < 300; ++i) {
        target->AddLunDevice(small);
    }
    ASSERT_EQ(target->AddLunDevice(unit300), 300u);
    CScsiDevice device(target);
    // Takes the raw LUN field, because the encoding is what this test is about.
    const auto run = [&device](const Bytes& cdb, unsigned long lunField) {
        return device.ExecuteScsiCommand(MakeCdb(cdb), nullptr, lunField, fakes::TestNexus());
    };

    // The allocation length is 0x1000 = 4096, more than the 8 + 301 * 8 = 2416 bytes of the full
    // list, so nothing is cut.
    const std::string list = HexOf(run({0xA0, 0, 0, 0, 0, 0, 0, 0, 0x10, 0}, 0).Data);
    EXPECT_EQ(list.substr(0, 11), "00 00 09 68");  // 301 entries of 8 bytes
    // LUN 255 in peripheral form is directly followed by LUN 256 in flat form, 0x4000 + 0x100 =
    // 0x4100. This pins the place where the form changes.
    EXPECT_NE(list.find("00 FF 00 00 00 00 00 00 41 00 00 00"), std::string::npos);
    // The last 23 characters are the last entry of 8 bytes: 300 is 0x12C, and with the flat-form
    // bits it becomes 0x412C.
    EXPECT_EQ(list.substr(list.size() - 23), "41 2C 00 00 00 00 00 00");

    EXPECT_EQ(HexOf(run({0x25}, 0x412C).Data), "00 3F FF FF 00 00 02 00");  // LUN 300
    EXPECT_EQ(HexOf(run({0x25}, 0x00FF).Data), "00 1F FF FF 00 00 02 00");  // LUN 255
    // The peripheral form cannot carry 300 (it would be bus 1, LUN 44).
    ExpectStatus(run({0x25}, 0x012C), kCheck, 0x05, 0x25, 0x00);
}

// ---------------------------------------------------------------------------------------
// MODE SENSE (6) (SPC-3 6.9, 7.4; SBC-3 6.3).

const char kReconnectPage[] = "02 0E 80 80 00 0A 00 00 00 00 00 00 00 00 00 00";
// Together with the geometry page this describes tracks of 0x20 = 32 sectors of 0x200 = 512 bytes.
const char kFormatPage[] =
    "03 16 00 00 00 00 00 00 00 00 00 20 02 00 00 00 00 00 00 00 0C 00 00 00";
// The first three data bytes are the cylinders, 0x400 = 1024, followed by 0x40 = 64 heads. With 32
// sectors of 512 bytes per track a cylinder is 1 MiB, so 1024 of them make up the 1 GiB.
const char kGeometryPage1GiB[] =
    "04 16 00 04 00 40 00 00 00 00 00 00 00 00 00 00 00 00 00 00 3A 98 00 00";
// Byte 2 has DISC (0x10) but not WCE (0x04), because this is the page of a unit without a volatile
// cache.
const char kCachingPage[] = "08 12 10 00 FF FF 00 00 FF FF FF FF 80 14 00 00 00 00 00 00";
// Byte 4 holds SWP, bit 3, which is clear here. The MODE SELECT test sets it.
const char kControlPage[] = "0A 0A 02 00 00 00 00 00 00 00 02 4B";
const char kIecPage[] = "1C 0A 08 00 00 00 00 00 00 00 00 00";
// The 8 bytes that the header announces as its block descriptor length. The last three are the
// block length, 512.
const char kBlockDescriptor1GiB[] = "00 1F FF FF 00 00 02 00";

TEST_F(ScsiDevice, ModeSenseAnswersEachPageAfterHeaderAndBlockDescriptor) {
    struct SPage {
        int Code;
        const char* Length;
        const char* Bytes;
    };
    // Length is the mode data length, which does not count itself. For the caching page that is 4
    // + 8 + 20 - 1 = 31 = 0x1F, and for the 12-byte control page 4 + 8 + 12 - 1 = 23 = 0x17.
    const SPage pages[] = {
        {0x02, "1B", kReconnectPage}, {0x03, "23", kFormatPage},  {0x04, "23", kGeometryPage1GiB},
        {0x08, "1F", kCachingPage},   {0x0A, "17", kControlPage}, {0x1C, "17", kIecPage},
    };
    for (const auto& p : pages) {
        SCOPED_TRACE(p.Code);
        const auto response = Run(ModeSense6(p.Code));
        ExpectStatus(response, kGood, 0, 0, 0);
        // After the length come medium type 0, the device-specific byte with DPOFUA (0x10), and 8
        // for the length of the block descriptor.
        EXPECT_EQ(HexOf(response.Data),
                  std::string(p.Length) + " 00 10 08 " + kBlockDescriptor1GiB + " " + p.Bytes);
    }
}

// The pages are 16, 24, 24, 20, 12 and 12 bytes long. With 12 bytes in front that is 120, and the
// length byte says 119 = 0x77. A page added to the device changes this number along with the list.
TEST_F(ScsiDevice, ModeSenseOfAllPagesConcatenatesThemInPageOrder) {
    const auto response = Run(ModeSense6(0x3F));
    ExpectStatus(response, kGood, 0, 0, 0);
    EXPECT_EQ(response.Data->size(), 120u);
    EXPECT_EQ(HexOf(response.Data), std::string("77 00 10 08 ") + kBlockDescriptor1GiB + " " +
                                        kReconnectPage + " " + kFormatPage + " " +
                                        kGeometryPage1GiB + " " + kCachingPage + " " +
                                        kControlPage + " " + kIecPage);
}

// DBD asks to leave out the block descriptor. The answer still contains it and the length stays
// 0x1F, the same as without the bit.
TEST_F(ScsiDevice, ModeSenseIgnoresDbd) {
    const std::string expected =
        std::string("1F 00 10 08 ") + kBlockDescriptor1GiB + " " + kCachingPage;
    EXPECT_EQ(HexOf(Run(ModeSense6(0x08, 0x08)).Data), expected);
}

// A cylinder is 1 MiB, so 10 GiB give 10240 = 0x2800. The field has 24 bits, and 16 TiB plus 5 MiB
// would be 2^24 + 5, of which only 5 remains.
TEST_F(ScsiDevice, RigidDiskGeometryCountsCylindersInMebibytes) {
    struct SGeometry {
        std::uint64_t Size;
        const char* Cylinders;
    };
    const SGeometry cases[] = {
        {10 * kGiB, "00 28 00"},
        {kGiB + (1 << 20) - 1, "00 04 00"},         // rounded down
        {(1ULL << 44) + (5ULL << 20), "00 00 05"},  // 16 TiB and more: the count wraps at 2^24
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Size);
        const auto data = Run(ModeSense6(0x04), nullptr, AddUnit(c.Size, 512)).Data;
        ASSERT_NE(data, nullptr);
        ASSERT_EQ(data->size(), 36u);
        // Byte 14 is byte 2 of the page, behind 12 bytes of header and block descriptor. The
        // cylinder count takes three bytes from there.
        EXPECT_EQ(HexOf(data->data() + 14, 3), c.Cylinders);
    }
}

// ---------------------------------------------------------------------------------------
// The 6-, 12- and 16-byte forms of READ, WRITE, VERIFY and WRITE AND VERIFY (SBC-3 5), and
// PRE-FETCH (SBC-3 5.8, 5.9).

TEST_F(ScsiDevice, EveryBlockCommandFormReachesTheUnitAtItsByteOffset) {
    struct SForm {
        const char* Name;
        Bytes Cdb;
        std::size_t DataSize;
        std::vector<ELunOp> Ops;  // the unit's Read and Write calls, all with the range below
        std::uint64_t Offset;
        std::uint64_t Count;
    };
    // In the first row LBA 0xE00010 sets the reserved bits of byte 1, and the read must still
    // arrive at block 0x10 = 16. The last 21-bit LBA, 0x1FFFFF, happens to be the last block of a
    // 1 GiB unit with 512-byte blocks.
    const SForm forms[] = {
        // The top three bits of byte 1 are reserved, not part of the LBA.
        {"READ (6)", Cdb6(0x08, 0xE00010, 2), 0, {ELunOp::Read}, 16 * 512, 2 * 512},
        {"READ (6) of length 0 reads 256 blocks",
         Cdb6(0x08, 4, 0),
         0,
         {ELunOp::Read},
         4 * 512,
         256 * 512},
        {"READ (6) of the last 21-bit LBA",
         Cdb6(0x08, 0x1FFFFF, 1),
         0,
         {ELunOp::Read},
         0x1FFFFFULL * 512,
         512},
        {"WRITE (6)", Cdb6(0x0A, 5, 1), 512, {ELunOp::Write}, 5 * 512, 512},
        {"READ (12)", Cdb12(0xA8, 0x100, 0x10), 0, {ELunOp::Read}, 0x100 * 512, 0x10 * 512},
        {"WRITE (12)", Cdb12(0xAA, 7, 3), 3 * 512, {ELunOp::Write}, 7 * 512, 3 * 512},
        {"VERIFY (12), BYTCHK 1",
         Cdb12(0xAF, 9, 2, 0x02),
         2 * 512,
         {ELunOp::Read},
         9 * 512,
         2 * 512},
        {"VERIFY (16), BYTCHK 1",
         Cdb16(0x8F, 9, 2, 0x02),
         2 * 512,
         {ELunOp::Read},
         9 * 512,
         2 * 512},
        {"VERIFY (16), BYTCHK 0", Cdb16(0x8F, 9, 2), 0, {}, 0, 0},
        {"WRITE AND VERIFY (10)", Cdb10(0x2E, 3, 1), 512, {ELunOp::Write}, 3 * 512, 512},
        {"WRITE AND VERIFY (12), BYTCHK 1",
         Cdb12(0xAE, 3, 1, 0x02),
         512,
         {ELunOp::Write, ELunOp::Read},
         3 * 512,
         512},
        {"WRITE AND VERIFY (16), BYTCHK 1",
         Cdb16(0x8E, 3, 1, 0x02),
         512,
         {ELunOp::Write, ELunOp::Read},
         3 * 512,
         512},
        {"PRE-FETCH (10) reads nothing", Cdb10(0x34, 3, 8), 0, {}, 0, 0},
        {"PRE-FETCH (16) to the end reads nothing", Cdb16(0x90, 3, 0), 0, {}, 0, 0},
    };
    for (const auto& f : forms) {
        SCOPED_TRACE(f.Name);
        // A new unit for each form keeps the call list and the stored blocks free of the previous
        // case.
        auto unit = std::make_shared<CMemLunDevice>(kGiB, 512);
        auto target = std::make_shared<CIscsiTarget>("t");
        target->AddLunDevice(unit);
        CScsiDevice device(target);
        const auto data = Pattern(f.DataSize, 3);
        unit->Preload(f.Offset, data);  // what VERIFY compares with
        const auto response = device.ExecuteScsiCommand(
            MakeCdb(f.Cdb), f.DataSize != 0 ? BufferOf(data) : nullptr, 0, fakes::TestNexus());
        ExpectStatus(response, kGood, 0, 0, 0);
        std::vector<ELunOp> ops;
        for (const auto& call : unit->Calls()) {
            // Other recorded calls are ignored, so the table states only transfers. An empty Ops
            // therefore means that no block was read or written.
            if (call.Op == ELunOp::Read || call.Op == ELunOp::Write) {
                ops.push_back(call.Op);
                EXPECT_EQ(call.Offset, f.Offset);
                EXPECT_EQ(call.Count, f.Count);
            }
        }
        // Comparing the sequence also fixes the order: WRITE AND VERIFY with BYTCHK 1 must write
        // first and read back afterwards.
        EXPECT_EQ(ops, f.Ops);
        // No data was sent and the first call is a read, so this is a plain READ and its answer
        // must hold the full count. A VERIFY also reads but returns nothing to the initiator.
        if (!f.Ops.empty() && f.Ops.front() == ELunOp::Read && f.DataSize == 0) {
            EXPECT_EQ(response.Data->size(), f.Count);
        }
        if (!f.Ops.empty() && f.Ops.front() == ELunOp::Write) {
            EXPECT_EQ(unit->Contents(f.Offset, f.Count), data);
        }
    }
}

// Unlike the other 16-byte CDBs this one has a one-byte block count, at byte 13. PutBe fills the
// gap in bytes 10 to 12 with zeros.
Bytes CompareAndWriteCdb(std::uint64_t lba, int blocks, int byte1) {
    Bytes cdb{0x89, byte1};
    PutBe(cdb, 2, lba, 8);
    PutBe(cdb, 13, static_cast<std::uint64_t>(blocks), 1);
    cdb.resize(16, 0);
    return cdb;
}

// Field rules of SPC-3 and SBC-3: protection fields on a unit without protection information,
// range and length limits of the new forms, and fields that ask for what does not exist.
TEST_F(ScsiDevice, RefusesFieldsTheUnitCannotHonour) {
    const std::uint64_t end = kBlocks1GiB;
    const std::uint64_t maxBlocks = kMaxTransferBlocks;
    // The protection field is the top three bits of byte 1, so 0x20 is the value 1, 0x80 is 4 and
    // 0xE0 is 7. Any of these is refused, as the unit stores no protection information. DPO and
    // FUA, together 0x18, lie in the same byte and are accepted; FUA adds no call here because the
    // unit has no cache.
    const SCase cases[] = {
        {"READ (10), RDPROTECT 1", Cdb10(0x28, 0, 1, 0x20), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"READ (12), RDPROTECT 7", Cdb12(0xA8, 0, 1, 0xE0), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"READ (16), RDPROTECT 4", Cdb16(0x88, 0, 1, 0x80), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE (10), WRPROTECT 1", Cdb10(0x2A, 0, 1, 0x20), 512, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE (12), WRPROTECT 2", Cdb12(0xAA, 0, 1, 0x40), 512, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE (16), WRPROTECT 1", Cdb16(0x8A, 0, 1, 0x20), 512, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"VERIFY (10), VRPROTECT 1", Cdb10(0x2F, 0, 1, 0x20), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"VERIFY (16), VRPROTECT 1", Cdb16(0x8F, 0, 1, 0x20), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE AND VERIFY (10), WRPROTECT 1", Cdb10(0x2E, 0, 1, 0x20), 512, 0, kCheck, 0x05, 0x24,
         0x00, 0},
        {"WRITE SAME (16), WRPROTECT 1", Cdb16(0x93, 0, 1, 0x20), 512, 0, kCheck, 0x05, 0x24, 0x00,
         0},
        {"COMPARE AND WRITE, WRPROTECT 1", CompareAndWriteCdb(0, 1, 0x20), 1024, 0, kCheck, 0x05,
         0x24, 0x00, 0},
        {"READ (10) with DPO and FUA", Cdb10(0x28, 0, 1, 0x18), 0, 0, kGood, 0, 0, 0, 1},
        {"WRITE (16) with DPO and FUA", Cdb16(0x8A, 0, 1, 0x18), 512, 0, kGood, 0, 0, 0, 1},
        {"INQUIRY, EVPD 0 with a page code", Inquiry(0, 0x83), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"READ (6) across the end", Cdb6(0x08, end - 1, 2), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (12) past the end", Cdb12(0xA8, end, 1), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"READ (12) above 64 MiB", Cdb12(0xA8, 0, maxBlocks + 1), 0, 0, kCheck, 0x05, 0x24, 0x00,
         0},
        {"WRITE (12) past the end", Cdb12(0xAA, end, 1), 512, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"VERIFY (12) across the end", Cdb12(0xAF, end - 1, 2), 0, 0, kCheck, 0x05, 0x21, 0x00, 0},
        {"VERIFY (16), BYTCHK 2", Cdb16(0x8F, 0, 1, 0x04), 0, 0, kCheck, 0x05, 0x24, 0x00, 0},
        {"WRITE AND VERIFY (16) past the end", Cdb16(0x8E, end, 1), 512, 0, kCheck, 0x05, 0x21,
         0x00, 0},
        {"WRITE AND VERIFY (12), BYTCHK 2", Cdb12(0xAE, 0, 1, 0x04), 512, 0, kCheck, 0x05, 0x24,
         0x00, 0},
        {"WRITE AND VERIFY (10) one byte short: a write of no blocks", Cdb10(0x2E, 0, 1), 511, 0,
         kGood, 0, 0, 0, 1},
        {"PRE-FETCH (10) across the end", Cdb10(0x34, end - 1, 2), 0, 0, kCheck, 0x05, 0x21, 0x00,
         0},
        {"PRE-FETCH (16) of the last block", Cdb16(0x90, end - 1, 1), 0, 0, kGood, 0, 0, 0, 0},
        {"PRE-FETCH (16) from past the end", Cdb16(0x90, end + 1, 0), 0, 0, kCheck, 0x05, 0x21,
         0x00, 0},
    };
    ExpectEach(cases);
}

// Parameter data is cut to the CDB's allocation length (SPC-3 4.3.4.6), before the Expected
// Data Transfer Length cuts it again.
TEST_F(ScsiDevice, AnswersAreCutToTheAllocationLength) {
    // With two units the full REPORT LUNS answer is 24 bytes, so an allocation length of 16 really
    // cuts it.
    AddUnit(kGiB, 512);
    Bytes reportLuns{0xA0, 0, 0, 0, 0, 0};
    // The allocation length of REPORT LUNS takes the four bytes from 6 on; that of MODE SENSE (10)
    // below takes two bytes from 7 on.
    PutBe(reportLuns, 6, 16, 4);
    Bytes modeSense10{0x5A, 0, 0x3F};
    PutBe(modeSense10, 7, 8, 2);
    // The length fields inside the answers still give the full size: the four bytes of MODE SENSE
    // (6) say 0x1F, and the cut REPORT LUNS still says 0x10. That is how an initiator learns how
    // much to ask for next time.
    const struct {
        const char* Name;
        Bytes Cdb;
        std::string Answer;
    } cases[] = {
        {"standard INQUIRY data", Inquiry(0, 0, 5), "00 00 06 12 5B"},
        {"VPD page 0x83", Inquiry(1, 0x83, 8), "00 83 00 2C 01 01 00 18"},
        {"VPD page 0xB1", Inquiry(1, 0xB1, 6), "00 B1 00 3C 00 01"},
        {"MODE SENSE (6)", ModeSense6(0x08, 0, 4), "1F 00 10 08"},
        {"MODE SENSE (6) of nothing", ModeSense6(0x08, 0, 0), ""},
        {"MODE SENSE (10)", modeSense10, "00 7A 00 10 00 00 00 08"},
        {"REPORT LUNS", reportLuns, "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto response = Run(c.Cdb);
        ExpectStatus(response, kGood, 0, 0, 0);
        EXPECT_EQ(HexOf(response.Data), c.Answer);
    }
}

// The 10-byte form has an 8-byte header and a two-byte length that does not count itself: 8 + 8 +
// 20 - 2 = 34 = 0x22. The pages themselves must be the same as in the 6-byte form.
TEST_F(ScsiDevice, ModeSense10CarriesTheSamePagesUnderTheLongerHeader) {
    Bytes cdb{0x5A, 0, 0x08};
    PutBe(cdb, 7, 0xFFFF, 2);
    EXPECT_EQ(HexOf(Run(cdb).Data),
              std::string("00 22 00 10 00 00 00 08 ") + kBlockDescriptor1GiB + " " + kCachingPage);
    cdb[2] = 0x3F;
    const auto all = Run(cdb).Data;
    ASSERT_NE(all, nullptr);
    ASSERT_EQ(all->size(), 124u);
    // The pages start at byte 16 here and at byte 12 in the 6-byte form. Both leave 108 bytes: 124
    // - 16 and 120 - 12.
    EXPECT_EQ(HexOf(all->data() + 16, all->size() - 16),
              HexOf(Run(ModeSense6(0x3F)).Data->data() + 12, 108));
    cdb[2] = 0xC8;  // saved values
    ExpectStatus(Run(cdb), kCheck, 0x05, 0x39, 0x00);
}

// MODE SENSE reports what MODE SELECT may change (SWP; WCE where the unit has a volatile
// cache); MODE SELECT changes that and nothing else, for every nexus of the unit.
TEST_F(ScsiDevice, ModeSelectChangesOnlyTheChangeableFieldsForEveryNexus) {
    const auto other = fakes::TestNexus(1);
    CScsiDevice second(m_Target);
    // 0x4A is page control 01b with page 0x0A.
    second.Attach(other);
    // Changeable values: only SWP in the control page; the caching page has no WCE to change.
    const auto changeable = Run(ModeSense6(0x4A)).Data;
    ASSERT_TRUE(changeable);
    // A mask in the layout of the page, where a set bit marks a field that MODE SELECT may change.
    // Only 0x08 in byte 4, SWP, is set.
    EXPECT_EQ(HexOf(changeable->data() + 12, 12), "0A 0A 00 00 08 00 00 00 00 00 00 00");
    EXPECT_EQ(HexOf(Run(ModeSense6(0x48)).Data->data() + 12, 4), "08 12 00 00");

    // MODE SELECT (6) of the current control page with SWP set.
    auto current = Run(ModeSense6(0x0A)).Data;
    ASSERT_TRUE(current);
    // The answer of MODE SENSE serves as the parameter list, the usual read, modify and write
    // back. It contains the header, the block descriptor and the page, with the page starting at
    // byte 12.
    auto list = std::make_shared<cnt::array_t<char>>(current->data(), current->size());
    (*list)[0] = 0;  // the mode data length is reserved in MODE SELECT
    (*list)[12 + 4] = static_cast<char>((*list)[12 + 4] | 0x08);
    // 0x10 in byte 1 is PF, which a MODE SELECT without needs to be refused for, as the first
    // table shows. Byte 4 is the length of the parameter list.
    const Bytes select{0x15, 0x10, 0, 0, static_cast<int>(list->size()), 0};
    ExpectStatus(Run(select, list), kGood, 0, 0, 0);
    // The change takes effect at once for the nexus that made it, and that nexus gets no unit
    // attention for its own change.
    ExpectStatus(Run(Write10(0, 1), DataOf(512)), kCheck, 0x07, 0x27, 0x00);
    EXPECT_EQ(static_cast<unsigned char>((*Run(ModeSense6(0x0A)).Data)[2]), 0x90);  // WP
    // The other nexus hears of the change once, then is write-protected too.
    ExpectStatus(second.ExecuteScsiCommand(MakeCdb(Read10(0, 1)), nullptr, 0, other), kCheck, 0x06,
                 0x2A, 0x01);
    // The READ before this already reported the mode change, so the WRITE gets through to the
    // protection check.
    ExpectStatus(second.ExecuteScsiCommand(MakeCdb(Write10(0, 1)), DataOf(512), 0, other), kCheck,
                 0x07, 0x27, 0x00);
    // Default values still have SWP clear.
    EXPECT_EQ(static_cast<unsigned char>((*Run(ModeSense6(0x8A)).Data)[12 + 4]), 0x00);

    // A field that is not changeable, a page of the wrong length, a page that does not exist,
    // a block descriptor with another block size: each refused, nothing changed.
    const auto refused = [&](std::size_t at, char value, const char* why) {
        SCOPED_TRACE(why);
        // Each attempt starts from a copy of the accepted list and changes one byte, so the
        // refusal can only come from that byte.
        auto bad = std::make_shared<cnt::array_t<char>>(list->data(), list->size());
        (*bad)[at] = value;
        // Sense 26h, invalid field in the parameter list, as opposed to 24h for a field of the
        // CDB: here the CDB is correct.
        ExpectStatus(Run(select, bad), kCheck, 0x05, 0x26, 0x00);
    };
    refused(12 + 10, 0x7F, "extended self-test time");
    refused(12 + 1, 0x09, "page length");
    refused(12, 0x05, "page 0x05");
    // Bytes 9 to 11 of the list are the block length of the block descriptor. Changing the middle
    // one from 02 to 04 turns 512 into 1024.
    refused(10, 0x04, "block length 1024");
    // Still write-protected, so none of the refused lists cleared SWP on its way.
    ExpectStatus(Run(Write10(0, 1), DataOf(512)), kCheck, 0x07, 0x27, 0x00);

    (*list)[12 + 4] = static_cast<char>((*list)[12 + 4] & ~0x08);
    // The same list with SWP cleared undoes the change, and the WRITE after it succeeds.
    ExpectStatus(Run(select, list), kGood, 0, 0, 0);
    ExpectStatus(Run(Write10(0, 1), DataOf(512)), kGood, 0, 0, 0);
}

// ORWRITE ORs the Data-Out into the blocks; WRITE ATOMIC writes all blocks up to its limit;
// READ DEFECT DATA lists no defects in the format asked; a unit with 4 KiB physical blocks
// under 512-byte logical ones says so in READ CAPACITY (16) and the Block Limits page.
TEST_F(ScsiDevice, OrWriteWriteAtomicDefectDataAndPhysicalBlocks) {
    std::vector<char> before(512, 0x0F);
    // A first byte unlike the rest shows that the OR is done byte by byte with the stored data:
    // 0x30 | 0x41 = 0x71 at the start, and 0x0F | 0x41 = 0x4F at the end.
    before[0] = 0x30;
    ExpectStatus(Run(Write10(7, 1), BufferOf(before)), kGood, 0, 0, 0);
    ExpectStatus(Run(Cdb16(0x8B, 7, 1), DataOf(512, 0x41)), kGood, 0, 0, 0);
    const auto ored = Run(Read10(7, 1)).Data;
    ASSERT_TRUE(ored);
    EXPECT_EQ(static_cast<unsigned char>((*ored)[0]), 0x71);
    EXPECT_EQ(static_cast<unsigned char>((*ored)[511]), 0x4F);
    ExpectStatus(Run(Cdb16(0x8B, kBlocks1GiB, 1), DataOf(512)), kCheck, 0x05, 0x21, 0x00);

    // WRITE ATOMIC (16): the length is the 16 bits of bytes 12-13.
    const auto atomic = [](std::uint64_t lba, std::uint64_t blocks) {
        // Cdb16 is called with length 0 because this command has its length in bytes 12 and 13
        // only.
        Bytes cdb = Cdb16(0x9C, lba, 0);
        PutBe(cdb, 12, blocks, 2);
        return cdb;
    };
    ExpectStatus(Run(atomic(9, 2), DataOf(1024, 0x22)), kGood, 0, 0, 0);
    // LBA 10 is the second of the two blocks written from LBA 9 on, so the write covered its full
    // length.
    EXPECT_EQ(HexOf(Run(Read10(10, 1)).Data), HexRepeat("22", 512));
    // One block above the limit of 2048, which is 1 MiB and is also the 0x800 that the Block
    // Limits page reports. Unlike a plain WRITE, the command is refused well below 64 MiB.
    ExpectStatus(Run(atomic(0, 2049), DataOf(2049 * 512)), kCheck, 0x05, 0x24, 0x00);
    ExpectStatus(Run(atomic(kBlocks1GiB - 1, 2), DataOf(1024)), kCheck, 0x05, 0x21, 0x00);

    // Byte 2 asks for both defect lists in format 5. The answer repeats these bits as 0x1D and
    // gives a list length of zero. The 12-byte form below has the same bits in byte 1 and an
    // 8-byte header.
    EXPECT_EQ(HexOf(Run({0x37, 0, 0x18 | 0x05, 0, 0, 0, 0, 0, 0xFF, 0}).Data), "00 1D 00 00");
    EXPECT_EQ(HexOf(Run({0xB7, 0x08 | 0x03, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0, 0}).Data),
              "00 0B 00 00 00 00 00 00");

    auto fourK = std::make_shared<CMemLunDevice>(kGiB, 512);
    SLunCapabilities capabilities;
    capabilities.physicalBlockSize = 4096;
    fourK->SetCapabilities(capabilities);
    const unsigned long lun = m_Target->AddLunDevice(fourK);
    const auto capacity = Run(ReadCapacity16(32), nullptr, lun).Data;
    ASSERT_TRUE(capacity);
    // The field is an exponent: 4096 / 512 = 8 = 2^3.
    EXPECT_EQ(static_cast<unsigned char>((*capacity)[13]), 3);  // 2^3 blocks per physical block
    const auto limits = Run(Inquiry(1, 0xB0), nullptr, lun).Data;
    ASSERT_TRUE(limits);
    // The granularity is counted in logical blocks, so 8 of them make one physical block of 4096
    // bytes.
    EXPECT_EQ(HexOf(limits->data() + 6, 2), "00 08");  // optimal transfer length granularity
}

// WCE set lets writes stay in the cache until a flush. Once an initiator clears it, the unit's own
// cache still exists, so the device has to follow each write with a flush to keep the promise.
TEST_F(ScsiDevice, ClearingWceMakesEveryWriteOfACachedUnitReachTheMedium) {
    auto cached = std::make_shared<fakes::CFlushingMemLunDevice>(kGiB, 512);
    const unsigned long lun = m_Target->AddLunDevice(cached);
    // The mask now shows 0x04, WCE, as changeable; the unit without a cache shows 00 in this
    // place.
    EXPECT_EQ(HexOf(Run(ModeSense6(0x48), nullptr, lun).Data->data() + 12, 4), "08 12 04 00");
    auto caching = Run(ModeSense6(0x08), nullptr, lun).Data;
    ASSERT_TRUE(caching);
    auto list = std::make_shared<cnt::array_t<char>>(caching->data(), caching->size());
    (*list)[0] = 0;
    // Counts over the whole life of the unit, so the two checks below expect 0 and then 1 in
    // total.
    const auto flushes = [&cached] {
        std::size_t n = 0;
        for (const auto& call : cached->Calls()) {
            n += call.Op == ELunOp::Flush;
        }
        return n;
    };
    ExpectStatus(Run(Write10(0, 1), DataOf(512), lun), kGood, 0, 0, 0);
    // With WCE still set and no FUA, the write must not cause a flush. This is the baseline for
    // the check at the end.
    EXPECT_EQ(flushes(), 0u);
    (*list)[12 + 2] = static_cast<char>((*list)[12 + 2] & ~0x04);
    ExpectStatus(Run({0x15, 0x10, 0, 0, static_cast<int>(list->size()), 0}, list, lun), kGood, 0, 0,
                 0);
    // Only DISC is left in the byte, so the page reports the new setting.
    EXPECT_EQ(static_cast<unsigned char>((*Run(ModeSense6(0x08), nullptr, lun).Data)[12 + 2]),
              0x10);
    ExpectStatus(Run(Write10(0, 1), DataOf(512), lun), kGood, 0, 0, 0);
    EXPECT_EQ(flushes(), 1u);
}

// ---------------------------------------------------------------------------------------
// Thin provisioning: VPD pages 0xB0, 0xB1, 0xB2 (SBC-3 6.5), READ CAPACITY (16) (SBC-3 5.16),
// UNMAP (SBC-3 5.28) and WRITE SAME (SBC-3 5.42, 5.43).

class ScsiDeviceThin : public ScsiDevice {
protected:
    // The base fixture is built first and has taken LUN 0, so this unit gets LUN 1. One table
    // further down writes that 1 as a literal.
    std::shared_ptr<fakes::CUnmappingMemLunDevice> m_Thin =
        std::make_shared<fakes::CUnmappingMemLunDevice>(kGiB, 512);
    const unsigned long m_ThinLun = m_Target->AddLunDevice(m_Thin);

    // Returns the calls of one kind in the order they came. It covers all calls since the start of
    // the test, so a loop has to remember how many there were before each case.
    std::vector<fakes::SLunCall> CallsOf(ELunOp op) const {
        std::vector<fakes::SLunCall> calls;
        for (const auto& call : m_Thin->Calls()) {
            if (call.Op == op) {
                calls.push_back(call);
            }
        }
        return calls;
    }
};

TEST_F(ScsiDeviceThin, ProvisioningPagesDescribeAThinUnit) {
    // The first 20 bytes are the same for thin and full units: at most 0x80 blocks for COMPARE AND
    // WRITE, a granularity of 8 blocks, and a largest transfer of 0x20000 blocks = 64 MiB.
    const std::string limitsCommon = "00 B0 00 3C 00 80 00 08 00 02 00 00 00 00 00 00 00 00 00 00";
    // The next 16 bytes describe UNMAP: no limit on the blocks, at most 0x100 = 256 descriptors,
    // and a granularity of 8 blocks. They are zero for the unit that cannot unmap, which is how an
    // initiator sees that.
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB0), nullptr, m_ThinLun).Data),
              limitsCommon + " FF FF FF FF 00 00 01 00 00 00 00 08 00 00 00 00 " +
                  "00 00 00 00 00 20 00 00 00 00 08 00 " + HexRepeat("00", 16));
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB0)).Data), limitsCommon + " " + HexRepeat("00", 16) +
                                                     " 00 00 00 00 00 20 00 00 00 00 08 00 " +
                                                     HexRepeat("00", 16));
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB1), nullptr, m_ThinLun).Data),
              "00 B1 00 3C 00 01 " + HexRepeat("00", 58));
    // 0xE4 announces UNMAP and both forms of WRITE SAME with the UNMAP bit, and with 0x04 that
    // unmapped blocks read as zeros. The 02 after it says thin provisioned.
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB2), nullptr, m_ThinLun).Data), "00 B2 00 04 00 E4 02 00");
    // LBPME and LBPRZ only for the thin unit.
    EXPECT_EQ(HexOf(Run(ReadCapacity16(32), nullptr, m_ThinLun).Data),
              "00 00 00 00 00 1F FF FF 00 00 02 00 00 00 C0 00 " + HexRepeat("00", 16));
    EXPECT_EQ(HexOf(Run(ReadCapacity16(32)).Data),
              "00 00 00 00 00 1F FF FF 00 00 02 00 " + HexRepeat("00", 20));
    // A 4096-byte unit: the limits are counted in its blocks.
    const auto big =
        m_Target->AddLunDevice(std::make_shared<fakes::CUnmappingMemLunDevice>(kGiB, 4096));
    // With 4096-byte blocks 64 MiB are 0x4000 blocks, and the granularity falls from 8 blocks to
    // 1. The first 59 characters are the 20 common bytes.
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB0), nullptr, big).Data).substr(0, 59),
              "00 B0 00 3C 00 80 00 01 00 00 40 00 00 00 00 00 00 00 00 00");
}

// The anchor argument is the whole of byte 1, with ANCHOR as its lowest bit. The length is the one
// the CDB claims, which the tests deliberately let differ from the data sent.
Bytes UnmapCdb(std::uint64_t parameterListLength, int anchor = 0) {
    Bytes cdb{0x42, anchor};
    PutBe(cdb, 7, parameterListLength, 2);
    cdb.resize(10, 0);
    return cdb;
}

// An UNMAP parameter list of the given ranges; blockDescriptorLength -1 means the ranges'.
std::vector<char> UnmapList(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges,
                            long blockDescriptorLength = -1) {
    // An 8-byte header and 16 bytes for each range. Two ranges give 40 bytes, with a data length
    // of 38 and a descriptor length of 32 in the header.
    Bytes bytes(8 + 16 * ranges.size(), 0);
    const std::uint64_t bddl = blockDescriptorLength < 0
                                   ? 16 * ranges.size()
                                   : static_cast<std::uint64_t>(blockDescriptorLength);
    // The data length does not count its own two bytes, hence 6 for the rest of the header.
    PutBe(bytes, 0, 6 + 16 * ranges.size(), 2);
    PutBe(bytes, 2, bddl, 2);
    for (std::size_t i = 0; i < ranges.size(); ++i) {
        // A descriptor has the LBA in its first 8 bytes and the block count in the next 4. Its
        // last 4 bytes stay zero.
        PutBe(bytes, 8 + 16 * i, ranges[i].first, 8);
        PutBe(bytes, 16 + 16 * i, ranges[i].second, 4);
    }
    return std::vector<char>(bytes.begin(), bytes.end());
}

TEST_F(ScsiDeviceThin, UnmapChecksItsParameterListBeforeUnmappingAnything) {
    const std::uint64_t end = kBlocks1GiB;
    using Ranges = std::vector<std::pair<std::uint64_t, std::uint64_t>>;
    // One more than the 256 descriptors that the Block Limits page allows. All of them are valid,
    // so the number alone causes the refusal.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> tooMany(257, {0, 1});
    struct SUnmapCase {
        const char* Name;
        Bytes Cdb;
        std::vector<char> List;
        int Status;
        int Key;
        int Asc;
        // Left empty for a refused list, even when its first descriptor is valid: no range may be
        // unmapped before all have been checked.
        Ranges Unmapped;  // block ranges given to the unit
    };
    const auto list = [](const Ranges& r, long bddl = -1) { return UnmapList(r, bddl); };
    // Cuts a well-formed list to its first n bytes, to make lists that end within the header or
    // within a descriptor.
    const auto head = [](const std::vector<char>& l, std::size_t n) {
        return std::vector<char>(l.begin(), l.begin() + static_cast<long>(n));
    };
    // A list may be shorter than its header claims; whole descriptors inside it count. Of 40 bytes
    // cut to 32, the second descriptor has only 8 bytes and is ignored. A CDB that claims more
    // bytes than were sent is refused with 1Ah, and LBA 2^64-1 with 2 blocks must not wrap round
    // to a small sum.
    const SUnmapCase cases[] = {
        {"two descriptors",
         UnmapCdb(40),
         list({{8, 8}, {end - 1, 1}}),
         kGood,
         0,
         0,
         {{8, 8}, {end - 1, 1}}},
        {"no parameter list", UnmapCdb(0), {}, kGood, 0, 0, {}},
        {"a descriptor of zero blocks", UnmapCdb(24), list({{5, 0}}), kGood, 0, 0, {}},
        {"header only", UnmapCdb(8), list({}), kGood, 0, 0, {}},
        {"list of 7 bytes", UnmapCdb(7), head(list({}), 7), kCheck, 0x05, 0x1A, {}},
        {"list longer than its Data-Out", UnmapCdb(24), list({}), kCheck, 0x05, 0x1A, {}},
        {"incomplete last descriptor ignored",
         UnmapCdb(32),
         head(list({{1, 1}, {2, 2}}), 32),
         kGood,
         0,
         0,
         {{1, 1}}},
        {"descriptor length beyond the list",
         UnmapCdb(24),
         head(list({{3, 1}, {4, 1}}, 32), 24),
         kGood,
         0,
         0,
         {{3, 1}}},
        {"second descriptor past the end",
         UnmapCdb(40),
         list({{0, 1}, {end, 1}}),
         kCheck,
         0x05,
         0x21,
         {}},
        {"descriptor across the end", UnmapCdb(24), list({{end - 1, 2}}), kCheck, 0x05, 0x21, {}},
        {"LBA 2^64-1, sum overflows", UnmapCdb(24), list({{~0ULL, 2}}), kCheck, 0x05, 0x21, {}},
        {"more descriptors than the limit",
         UnmapCdb(8 + 16 * 257),
         list(tooMany),
         kCheck,
         0x05,
         0x26,
         {}},
        {"ANCHOR", UnmapCdb(24, 1), list({{0, 1}}), kCheck, 0x05, 0x24, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        // The cases share one unit, so the calls of this case are those from this index on.
        const std::size_t before = CallsOf(ELunOp::Unmap).size();
        ExpectStatus(Run(c.Cdb, c.List.empty() ? nullptr : BufferOf(c.List), m_ThinLun), c.Status,
                     c.Key, c.Asc, 0x00);
        const auto calls = CallsOf(ELunOp::Unmap);
        // An assertion, because the loop below indexes the calls by the number of expected ranges.
        ASSERT_EQ(calls.size() - before, c.Unmapped.size());
        for (std::size_t i = 0; i < c.Unmapped.size(); ++i) {
            EXPECT_EQ(calls[before + i].Offset, c.Unmapped[i].first * 512);
            EXPECT_EQ(calls[before + i].Count, c.Unmapped[i].second * 512);
        }
    }
}

TEST_F(ScsiDeviceThin, UnmappedBlocksReadAsZeros) {
    // 64 KiB are 128 blocks, or 16 pages of 4 KiB in the fake. Unmapping 64 blocks from LBA 8 on
    // removes 32 KiB, exactly 8 of these pages, and so 8 are left.
    m_Thin->Preload(0, Pattern(64 * 1024, 1));
    ExpectStatus(Run(UnmapCdb(24), BufferOf(UnmapList({{8, 64}})), m_ThinLun), kGood, 0, 0, 0);
    const auto data = Run(Read10(0, 128), nullptr, m_ThinLun).Data;
    auto expected = Pattern(64 * 1024, 1);
    // The range runs from block 8 up to but not including block 72. The data on both sides must be
    // unchanged.
    std::fill(expected.begin() + 8 * 512, expected.begin() + 72 * 512, 0);
    EXPECT_EQ(std::vector<char>(data->begin(), data->end()), expected);
    EXPECT_EQ(m_Thin->StoredPages(), 8u);  // the 8 whole pages in between are gone
}

Bytes GetLbaStatus(std::uint64_t lba, std::uint32_t allocationLength = 4096) {
    // Shares its opcode with READ CAPACITY (16); only the service action 0x12 tells them apart.
    Bytes cdb{0x9E, 0x12};
    PutBe(cdb, 2, lba, 8);
    PutBe(cdb, 10, allocationLength, 4);
    cdb.resize(16, 0);
    return cdb;
}

// GET LBA STATUS (SBC-3 5.5): runs of mapped and deallocated blocks from the LBA on; blocks
// that read as zeros count as deallocated.
TEST_F(ScsiDeviceThin, GetLbaStatusReportsRunsOfMappedAndDeallocatedBlocks) {
    // Builds the 16 bytes of one expected descriptor: LBA, number of blocks and a status byte,
    // where 0 is mapped and 1 is deallocated.
    const auto descriptor = [](std::uint64_t lba, std::uint64_t n, int status) {
        Bytes bytes;
        PutBe(bytes, 0, lba, 8);
        PutBe(bytes, 8, n, 4);
        PutBe(bytes, 12, static_cast<std::uint64_t>(status), 1);
        bytes.resize(16, 0);
        return HexOf(std::vector<char>(bytes.begin(), bytes.end()).data(), 16);
    };
    // 16 MiB are 32768 blocks. The last run of the first answer ends there, not at the end of the
    // unit.
    const std::uint64_t scanned = (16u << 20) / 512;  // what one answer looks at
    m_Thin->Preload(8 * 512, Pattern(8 * 512, 1));
    // The length 0x34 = 52 is the 4 bytes behind the length field plus three descriptors of 16.
    EXPECT_EQ(HexOf(Run(GetLbaStatus(0), nullptr, m_ThinLun).Data),
              "00 00 00 34 00 00 00 00 " + descriptor(0, 8, 1) + " " + descriptor(8, 8, 0) + " " +
                  descriptor(16, scanned - 16, 1));

    // A hole of one block in the middle of mapped blocks, smaller than a page of the fake, so the
    // runs have to be found block by block.
    ExpectStatus(Run(UnmapCdb(24), BufferOf(UnmapList({{9, 1}})), m_ThinLun), kGood, 0, 0, 0);
    // The allocation length has room for three descriptors. The third run ends after block 15,
    // because block 16 is deallocated again.
    EXPECT_EQ(HexOf(Run(GetLbaStatus(8, 8 + 3 * 16), nullptr, m_ThinLun).Data),
              "00 00 00 34 00 00 00 00 " + descriptor(8, 1, 0) + " " + descriptor(9, 1, 1) + " " +
                  descriptor(10, 6, 0));
    // Room for one descriptor: the first run only.
    EXPECT_EQ(HexOf(Run(GetLbaStatus(8, 24), nullptr, m_ThinLun).Data),
              "00 00 00 14 00 00 00 00 " + descriptor(8, 1, 0));
    // A fully provisioned unit is mapped throughout, without a look at its blocks.
    const std::size_t reads = IoCalls();
    // Status 0 from LBA 100 to the end in one run, not limited to the 16 MiB looked at on a thin
    // unit.
    EXPECT_EQ(HexOf(Run(GetLbaStatus(100)).Data),
              "00 00 00 14 00 00 00 00 " + descriptor(100, kBlocks1GiB - 100, 0));
    EXPECT_EQ(IoCalls(), reads);
    // The start LBA must exist. The last block is accepted and the one behind it is not.
    ExpectStatus(Run(GetLbaStatus(kBlocks1GiB), nullptr, m_ThinLun), kCheck, 0x05, 0x21, 0x00);
    ExpectStatus(Run(GetLbaStatus(kBlocks1GiB - 1), nullptr, m_ThinLun), kGood, 0, 0, 0);
}

Bytes WriteSame10(std::uint64_t lba, std::uint64_t n, int byte1 = 0) {
    return Cdb10(0x41, lba, n, byte1);
}
Bytes WriteSame16(std::uint64_t lba, std::uint64_t n, int byte1 = 0) {
    return Cdb16(0x93, lba, n, byte1);
}
// Bit 3 of byte 1 asks for the blocks to be unmapped where the data allows it.
constexpr int kUnmapBit = 0x08;
// Bit 0 of byte 1 says that no Data-Out is sent and zeros are meant. It is used here with the
// 16-byte form only.
constexpr int kNdob = 0x01;

TEST_F(ScsiDeviceThin, WriteSameWritesOneBlockOverTheRangeInBoundedPieces) {
    const auto block = Pattern(512, 9);
    // 3000 blocks: more than one piece of at most 1 MiB.
    ExpectStatus(Run(WriteSame10(10, 3000), BufferOf(block), m_ThinLun), kGood, 0, 0, 0);
    // The first block, its neighbour, one in the middle and the last one. With block 3010 below
    // they show that the range neither starts late nor runs over.
    for (const std::uint64_t lba : {10u, 11u, 1500u, 3009u}) {
        EXPECT_EQ(m_Thin->Contents(lba * 512, 512), block) << lba;
    }
    EXPECT_EQ(m_Thin->Contents(3010 * 512, 512), std::vector<char>(512, 0));
    std::uint64_t written = 0;
    for (const auto& call : CallsOf(ELunOp::Write)) {
        // 3000 blocks are 1536000 bytes, more than 1 MiB, so there must be at least two writes.
        // The bound keeps the buffer small whatever range the CDB names.
        EXPECT_LE(call.Count, 1u << 20);
        written += call.Count;
    }
    // The sum equals the size of the range, which together with the contents shows that the pieces
    // do not overlap.
    EXPECT_EQ(written, 3000u * 512);
}

// The UNMAP bit is a permission and not an order: the blocks are unmapped only if the unit can do
// it and the data is all zeros, as unmapped blocks read as zeros. Otherwise the same range is
// written, so the result read back is the same either way.
TEST_F(ScsiDeviceThin, WriteSameUnmapsZerosAndWritesEverythingElse) {
    const std::uint64_t end = kBlocks1GiB;
    const std::vector<char> zeros(512, 0);
    const auto block = Pattern(512, 2);
    struct SSameCase {
        const char* Name;
        Bytes Cdb;
        // A null pointer means that no Data-Out is sent, which is right with NDOB and an error
        // without it.
        const std::vector<char>* Data;
        bool Thin;
        int Status;
        int Key;
        int Asc;
        // In the rows that expect a CHECK CONDITION this field and the two after it are
        // placeholders that are not compared.
        ELunOp Op;  // the one call the unit receives, if GOOD
        std::uint64_t Lba;
        std::uint64_t Count;
    };
    const SSameCase cases[] = {
        {"UNMAP with zeros", WriteSame16(100, 50, kUnmapBit), &zeros, true, kGood, 0, 0,
         ELunOp::Unmap, 100, 50},
        {"UNMAP with zeros, (10)", WriteSame10(100, 50, kUnmapBit), &zeros, true, kGood, 0, 0,
         ELunOp::Unmap, 100, 50},
        {"UNMAP and NDOB", WriteSame16(100, 50, kUnmapBit | kNdob), nullptr, true, kGood, 0, 0,
         ELunOp::Unmap, 100, 50},
        {"UNMAP of the whole unit: zero blocks means to the end", WriteSame16(0, 0, kUnmapBit),
         &zeros, true, kGood, 0, 0, ELunOp::Unmap, 0, end},
        {"UNMAP with data that is not zeros", WriteSame16(100, 50, kUnmapBit), &block, true, kGood,
         0, 0, ELunOp::Write, 100, 50},
        {"UNMAP on a unit that cannot unmap", WriteSame16(100, 50, kUnmapBit), &zeros, false, kGood,
         0, 0, ELunOp::Write, 100, 50},
        {"NDOB without UNMAP writes zeros", WriteSame16(100, 50, kNdob), nullptr, true, kGood, 0, 0,
         ELunOp::Write, 100, 50},
        {"zero blocks to the end, written", WriteSame10(end - 3, 0), &block, true, kGood, 0, 0,
         ELunOp::Write, end - 3, 3},
        {"past the end", WriteSame16(end, 1, kUnmapBit), &zeros, true, kCheck, 0x05, 0x21,
         ELunOp::Write, 0, 0},
        {"ANCHOR", WriteSame16(0, 1, kUnmapBit | 0x10), &zeros, true, kCheck, 0x05, 0x24,
         ELunOp::Write, 0, 0},
        {"NDOB with a Data-Out", WriteSame16(0, 1, kNdob), &zeros, true, kCheck, 0x04, 0x3E,
         ELunOp::Write, 0, 0},
        {"no Data-Out", WriteSame16(0, 1), nullptr, true, kCheck, 0x04, 0x3E, ELunOp::Write, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        auto unit = std::make_shared<fakes::CUnmappingMemLunDevice>(kGiB, 512);
        unit->SetCanUnmap(c.Thin);
        auto target = std::make_shared<CIscsiTarget>("t");
        target->AddLunDevice(unit);
        CScsiDevice device(target);
        // The ASCQ follows from the key. The only hardware error in this table is 3Eh/01h, for
        // data that does not fit the CDB; the illegal requests have ASCQ 0.
        ExpectStatus(device.ExecuteScsiCommand(MakeCdb(c.Cdb), c.Data ? BufferOf(*c.Data) : nullptr,
                                               0, fakes::TestNexus()),
                     c.Status, c.Key, c.Asc, c.Key == 0x04 ? 0x01 : 0x00);
        std::vector<fakes::SLunCall> changes;
        for (const auto& call : unit->Calls()) {
            if (call.Op == ELunOp::Write || call.Op == ELunOp::Unmap) {
                changes.push_back(call);
            }
        }
        if (c.Status != kGood) {
            EXPECT_TRUE(changes.empty());
            continue;
        }
        // A single call is expected because the written ranges here are 50 blocks or fewer, far
        // below the 1 MiB of one piece. The unmap of the whole unit is also one call.
        ASSERT_EQ(changes.size(), 1u);
        EXPECT_EQ(changes[0].Op, c.Op);
        EXPECT_EQ(changes[0].Offset, c.Lba * 512);
        EXPECT_EQ(changes[0].Count, c.Count * 512);
        if (c.Op == ELunOp::Write) {
            const auto& expected = c.Data ? *c.Data : zeros;
            // Looks at the last block of the range, the one a wrong count would miss.
            EXPECT_EQ(unit->Contents((c.Lba + c.Count - 1) * 512, 512), expected);
        }
    }
}

// ---------------------------------------------------------------------------------------
// COMPARE AND WRITE (SBC-3 5.2).

std::vector<char> Concat(std::vector<char> a, const std::vector<char>& b) {
    // The first vector is taken by value, so appending to it leaves the caller's vector as it was.
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

TEST_F(ScsiDevice, CompareAndWriteWritesOnlyWhenTheBlocksMatch) {
    // The Data-Out is two halves of equal size: what the blocks must contain, then what to write.
    // Different seeds make the halves differ in each byte.
    const auto stored = Pattern(1024, 1);
    const auto fresh = Pattern(1024, 2);
    m_Unit->Preload(40 * 512, stored);
    ExpectStatus(Run(CompareAndWriteCdb(40, 2, 0), BufferOf(Concat(stored, fresh))), kGood, 0, 0,
                 0);
    EXPECT_EQ(m_Unit->Contents(40 * 512, 1024), fresh);

    const std::uint64_t end = kBlocks1GiB;
    ExpectStatus(Run(CompareAndWriteCdb(0, 0, 0)), kGood, 0, 0, 0);  // nothing to compare
    ExpectStatus(Run(CompareAndWriteCdb(end - 1, 2, 0), DataOf(2048)), kCheck, 0x05, 0x21, 0x00);
    // Data that is not twice the blocks contradicts the CDB, also for zero blocks.
    ExpectStatus(Run(CompareAndWriteCdb(0, 2, 0), DataOf(1024)), kCheck, 0x05, 0x24, 0x00);
    // Zero blocks need zero bytes. Data sent with such a CDB is a contradiction and is refused,
    // not ignored.
    ExpectStatus(Run(CompareAndWriteCdb(0, 0, 0), DataOf(1024)), kCheck, 0x05, 0x24, 0x00);
    // The limit keeps both halves within one transfer: 32 blocks of 1 MiB.
    const auto big = AddUnit(kGiB, 1 << 20);
    // 33 blocks of 1 MiB would need 66 MiB of Data-Out, more than the 64 MiB of one transfer,
    // while 32 need exactly 64.
    ExpectStatus(Run(CompareAndWriteCdb(0, 33, 0), nullptr, big), kCheck, 0x05, 0x24, 0x00);
    // Byte 5 of the Block Limits page is the largest COMPARE AND WRITE, 0x20 = 32 blocks, so the
    // page states the limit that is enforced.
    EXPECT_EQ(HexOf(Run(Inquiry(1, 0xB0), nullptr, big).Data->data() + 5, 1), "20");
}

// A miscompare of VERIFY or COMPARE AND WRITE: CHECK CONDITION, MISCOMPARE DURING VERIFY
// OPERATION, logged with where the data differs. COMPARE AND WRITE reports the offset of the
// first differing byte in INFORMATION and leaves the blocks as they were.

TEST_F(ScsiDevice, MiscompareNamesWhereTheDataDiffersAndWritesNothing) {
    struct SMiscompare {
        const char* Name;
        Bytes Cdb;
        std::uint64_t Lba;
        std::size_t Count;  // bytes compared
        std::size_t At;     // the byte that differs
        std::uint32_t Information;
        std::string LogLine;
    };
    const std::size_t large = 3u << 20;
    // VERIFY names a block: byte 2047 lies in block 2047 / 512 = 3 of the range, so 100 + 3 = 103.
    // COMPARE AND WRITE names the byte and puts it into INFORMATION as well, so 700 appears in
    // both. The 3 MiB case puts the difference at the very end, in block 6143.
    const SMiscompare cases[] = {
        {"VERIFY (10), first byte", Verify10(1, 100, 8), 100, 4096, 0, 0,
         "Block [100] differs from the data sent."},
        {"VERIFY (10), a middle byte", Verify10(1, 100, 8), 100, 4096, 2047, 0,
         "Block [103] differs from the data sent."},
        {"VERIFY (10), last byte", Verify10(1, 100, 8), 100, 4096, 4095, 0,
         "Block [107] differs from the data sent."},
        {"VERIFY (10) of 3 MiB, beyond the first mebibyte", Verify10(1, 0, large / 512), 0, large,
         large - 1, 0, "Block [6143] differs from the data sent."},
        {"COMPARE AND WRITE, first byte", CompareAndWriteCdb(40, 2, 0), 40, 1024, 0, 0,
         "Byte [0] of the compared blocks differs."},
        {"COMPARE AND WRITE, a middle byte", CompareAndWriteCdb(40, 2, 0), 40, 1024, 700, 700,
         "Byte [700] of the compared blocks differs."},
        {"COMPARE AND WRITE, last byte", CompareAndWriteCdb(40, 2, 0), 40, 1024, 1023, 1023,
         "Byte [1023] of the compared blocks differs."},
    };
    for (const SMiscompare& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto stored = Pattern(c.Count, 1);
        m_Unit->Preload(c.Lba * 512, stored);
        auto sent = stored;
        // Flipping one bit is certain to change the byte, whatever the pattern has there.
        sent[c.At] ^= 0x40;
        // The opcode tells the two commands apart, as only COMPARE AND WRITE needs a second half
        // with the new data.
        const bool compareAndWrite = c.Cdb[0] == 0x89;
        if (compareAndWrite) {
            sent = Concat(sent, Pattern(c.Count, 2));  // what it would write
        }
        fakes::CRecordingLogSink log;
        const auto response = Run(c.Cdb, BufferOf(sent));
        ASSERT_EQ(response.Status, kCheck);
        // The sense is built here since SenseHex leaves INFORMATION zero. The value goes out
        // big-endian: 700 is 0x2BC and becomes 00 00 02 BC.
        const std::uint32_t info = c.Information;
        char sense[64];
        std::snprintf(sense, sizeof(sense),
                      "00 0E F0 00 0E %02X %02X %02X %02X 06 00 00 00 00 1D 00", info >> 24,
                      (info >> 16) & 0xFF, (info >> 8) & 0xFF, info & 0xFF);
        EXPECT_EQ(HexOf(response.Sense), sense);
        EXPECT_TRUE(log.Has(ELevel::Error, c.LogLine));
        // The blocks must still hold the old data. For COMPARE AND WRITE this shows that nothing
        // was written before the comparison had finished.
        EXPECT_EQ(m_Unit->Contents(c.Lba * 512, c.Count), stored);
    }
}

// A unit whose reads give other threads time to interleave, as a slow disk would.
class CSlowReadingMemLunDevice : public CMemLunDevice {
public:
    using CMemLunDevice::CMemLunDevice;
    // The delay is in the read because that is the gap between comparing and writing. If two
    // commands could both read before either writes, both would succeed.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override {
        // Long enough for the other sessions to read the same old contents, were they let.
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        CMemLunDevice::Read(buffer, offset, count);
    }
};

// Sessions racing with COMPARE AND WRITE on one block, as ESXi's locks do: each compares with
// the block's first contents, so exactly one of them may write.
TEST(ScsiDeviceConcurrency, ExactlyOneOfConcurrentCompareAndWritesOnABlockWins) {
    constexpr int kThreads = 8;
    // Several rounds with a new unit each, because one run could end well by chance.
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        auto unit = std::make_shared<CSlowReadingMemLunDevice>(kGiB, 512);
        auto target = std::make_shared<CIscsiTarget>("t");
        target->AddLunDevice(unit);
        std::atomic<int> winners{0};
        std::atomic<int> miscompares{0};
        // Lets the threads start together: each one counts itself in and spins until all eight are
        // there, so that the commands overlap as much as possible.
        std::atomic<int> ready{0};
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([&, t] {
                CScsiDevice session(target);  // one device per session, as in the server
                ++ready;
                while (ready.load() < kThreads) {
                    std::this_thread::yield();
                }
                // The compare half is zeros, the contents of an unwritten block. The write half is
                // t + 1, from 1 to 8 and so not zero, which makes the compare of each later thread
                // fail.
                const auto data = Concat(std::vector<char>(512, 0),
                                         std::vector<char>(512, static_cast<char>(t + 1)));
                const auto response = session.ExecuteScsiCommand(
                    MakeCdb(CompareAndWriteCdb(7, 1, 0)), BufferOf(data), 0, fakes::TestNexus());
                if (response.Status == kGood) {
                    ++winners;
                } else if (HexOf(response.Sense).substr(42) == "1D 00") {
                    // Bytes 14 and 15 of the sense start at character 14 * 3 = 42, and 1Dh/00h is
                    // the miscompare. Any other failure is counted nowhere, so the sums below
                    // would not add up.
                    ++miscompares;
                }
            });
        }
        for (auto& thread : threads) {
            thread.join();
        }
        // No winner would mean a lost write, and two would mean that two hosts believe they hold
        // the same lock.
        EXPECT_EQ(winners.load(), 1);
        EXPECT_EQ(miscompares.load(), kThreads - 1);
    }
}

// A thin unit whose reads wait until the test opens it (at most 10 s), and which counts the
// writes and unmaps that reach it before then.
class CGatedReadUnit : public fakes::CUnmappingMemLunDevice {
public:
    using CUnmappingMemLunDevice::CUnmappingMemLunDevice;
    // Reports that a read has arrived, then holds it until Open is called. The real read runs
    // after the inner scope has released the mutex, so it does not block the other methods. After
    // 10 seconds it goes on anyway, so a failing test ends instead of hanging.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override {
        {
            std::unique_lock<std::mutex> lock(m_GateMutex);
            ++m_Reads;
            m_Changed.notify_all();
            m_Changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_Open; });
        }
        CUnmappingMemLunDevice::Read(buffer, offset, count);
    }
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override {
        // Counted on arrival, before the blocks change, so a write that slipped past the range
        // lock is noticed even while the read is held.
        NoteChange();
        CUnmappingMemLunDevice::Write(buffer, offset, count);
    }
    void Unmap(std::uint64_t offset, std::uint64_t count) override {
        NoteChange();
        CUnmappingMemLunDevice::Unmap(offset, count);
    }
    // The read counter does not go back, so a read that arrived before this call is seen as well.
    // The result is false if none comes within 10 seconds.
    bool WaitForRead() {
        std::unique_lock<std::mutex> lock(m_GateMutex);
        return m_Changed.wait_for(lock, std::chrono::seconds(10), [this] { return m_Reads > 0; });
    }
    // The gate stays open for good, so later reads pass without waiting.
    void Open() {
        std::lock_guard<std::mutex> lock(m_GateMutex);
        m_Open = true;
        m_Changed.notify_all();
    }
    int ChangesBeforeOpen() {
        std::lock_guard<std::mutex> lock(m_GateMutex);
        return m_ChangesBeforeOpen;
    }

private:
    // Adds to the count only while the gate is shut. Changes after Open are the expected ones and
    // are not counted.
    void NoteChange() {
        std::lock_guard<std::mutex> lock(m_GateMutex);
        m_ChangesBeforeOpen += m_Open ? 0 : 1;
        m_Changed.notify_all();
    }

    std::mutex m_GateMutex;
    // One condition variable serves two kinds of waiters, the held read and the test waiting for a
    // read. Hence notify_all, and a predicate in each wait.
    std::condition_variable m_Changed;
    int m_Reads = 0;              // guarded by m_GateMutex
    int m_ChangesBeforeOpen = 0;  // guarded by m_GateMutex
    bool m_Open = false;          // guarded by m_GateMutex
};

// COMPARE AND WRITE is atomic against every command that changes its blocks, from another
// session: while it compares (its read held at the unit), a write of the same block waits for
// its range and reaches the unit only after it, so the write's data is what stays.
TEST(ScsiDeviceConcurrency, CommandsChangingTheBlocksOfACompareAndWriteWaitForIt) {
    const auto one = [](int fill) { return std::vector<char>(512, static_cast<char>(fill)); };
    struct SWriterCase {
        const char* Name;
        Bytes Cdb;
        std::vector<char> Data;
        std::vector<char> After;  // block 7 once both have run
    };
    // Each command covers block 7 in its own way: alone, as the second block of 6 and 7, or inside
    // 4 to 11. The lock must therefore work on overlapping ranges, not on equal start addresses.
    const SWriterCase cases[] = {
        {"WRITE (10)", Write10(7, 1), one('w'), one('w')},
        {"WRITE (16)", Write16(6, 2), Concat(one('v'), one('w')), one('w')},
        {"WRITE AND VERIFY (10)", Cdb10(0x2E, 7, 1), one('w'), one('w')},
        {"WRITE SAME (16)", Cdb16(0x93, 4, 8), one('w'), one('w')},
        {"UNMAP", UnmapCdb(24), UnmapList({{7, 1}}), one(0)},
    };
    for (const SWriterCase& c : cases) {
        SCOPED_TRACE(c.Name);
        auto unit = std::make_shared<CGatedReadUnit>(kGiB, 512);
        auto target = std::make_shared<CIscsiTarget>("t");
        target->AddLunDevice(unit);
        // Gets the range lock that belongs to this unit, the one the sessions use, so the test can
        // see when a command is waiting in it.
        const auto lock = CLbaRangeLock::ForUnit(unit);
        CScsiDevice compareSession(target);
        CScsiDevice writeSession(target);
        SScsiCommandResponse compared;
        // Expects zeros in block 7 and would write 'c'. The read behind the comparison stops at
        // the gate, so this thread stays in the middle of the command until Open is called.
        std::thread comparer([&] {
            compared = compareSession.ExecuteScsiCommand(MakeCdb(CompareAndWriteCdb(7, 1, 0)),
                                                         BufferOf(Concat(one(0), one('c'))), 0,
                                                         fakes::TestNexus(1));
        });
        // The writer must not start before the comparer holds its range. Otherwise the write could
        // simply come first, and the test would prove nothing.
        ASSERT_TRUE(unit->WaitForRead());  // comparing, its range held
        std::atomic<bool> written{false};
        SScsiCommandResponse write;
        std::thread writer([&] {
            write = writeSession.ExecuteScsiCommand(MakeCdb(c.Cdb), BufferOf(c.Data), 0,
                                                    fakes::TestNexus(2));
            // Set after the answer has arrived, so it tells whether the command has finished, not
            // whether it has started.
            written = true;
        });
        // Either the write waits for its range, or (were it not to reserve one) it is done.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // Ends on whichever comes first: a command waiting for its range, a finished write, or the
        // time limit. This avoids a fixed sleep that would be too short on a slow machine.
        while (lock->GetWaitingCount() == 0 && !written &&
               std::chrono::steady_clock::now() < until) {
            std::this_thread::yield();
        }
        // Both checks must be made before Open, since afterwards the write is free to finish.
        EXPECT_FALSE(written);
        EXPECT_EQ(unit->ChangesBeforeOpen(), 0);
        unit->Open();
        // Joining both threads also makes their results visible here, so the two response
        // variables can be read without a lock.
        comparer.join();
        writer.join();
        // The comparison succeeded although a writer was under way, so it saw the old contents of
        // the block.
        ExpectStatus(compared, kGood, 0, 0, 0);
        ExpectStatus(write, kGood, 0, 0, 0);
        // The writer's data and not 'c' remains, which shows the order: first the compare and its
        // write, then the waiting command. For UNMAP the block reads as zeros again.
        EXPECT_EQ(unit->Contents(7 * 512, 512), c.After);
    }
}

// ---------------------------------------------------------------------------------------
// REPORT SUPPORTED OPERATION CODES (SPC-4 6.35).

Bytes ReportOpCodes(int options,
                    int opcode = 0,
                    int serviceAction = 0,
                    std::uint32_t allocationLength = 4096,
                    int serviceActionOfCdb = 0x0C) {
    // Byte 2 holds RCTD in its top bit and the reporting options in the low ones: 0 lists all
    // commands, 1 to 3 ask about one. The last parameter is the service action of this command
    // itself, so that a test can send a different one.
    Bytes cdb{0xA3, serviceActionOfCdb, options, opcode};
    PutBe(cdb, 4, static_cast<std::uint64_t>(serviceAction), 2);
    PutBe(cdb, 6, allocationLength, 4);
    cdb.resize(12, 0);
    return cdb;
}

// The full list is checked by its structure and by samples, not as one dump, so a newly supported
// command does not break the test.
TEST_F(ScsiDeviceThin, ReportSupportedOperationCodesListsEveryCommand) {
    const auto all = Run(ReportOpCodes(0)).Data;
    ASSERT_NE(all, nullptr);
    ASSERT_GE(all->size(), 4u);
    // The number of commands follows from the size, 4 bytes of header and 8 for each descriptor.
    // The next check catches a size that is not a whole number of them.
    const std::size_t n = (all->size() - 4) / 8;
    EXPECT_EQ(all->size(), 4 + 8 * n);
    const auto byteAt = [&](std::size_t i) { return static_cast<unsigned char>((*all)[i]); };
    // The header gives the length of the descriptors without its own 4 bytes, so 8 * n.
    EXPECT_EQ(std::size_t{byteAt(0)} << 24 | std::size_t{byteAt(1)} << 16 |
                  std::size_t{byteAt(2)} << 8 | byteAt(3),
              8 * n);
    std::vector<std::string> descriptors;
    for (std::size_t i = 0; i < n; ++i) {
        descriptors.push_back(HexOf(all->data() + 4 + 8 * i, 8));
    }
    const auto has = [&](const std::string& d) {
        return std::find(descriptors.begin(), descriptors.end(), d) != descriptors.end();
    };
    EXPECT_TRUE(has("00 00 00 00 00 00 00 06"));   // TEST UNIT READY
    EXPECT_TRUE(has("88 00 00 00 00 00 00 10"));   // READ (16)
    EXPECT_TRUE(has("89 00 00 00 00 00 00 10"));   // COMPARE AND WRITE
    // A command with a service action has it in bytes 2 and 3 and is marked by the 01 in byte 5.
    // The last two bytes are the length of the CDB, 0x10 = 16.
    EXPECT_TRUE(has("9E 00 00 10 00 01 00 10"));   // READ CAPACITY (16), a service action
    EXPECT_TRUE(has("A3 00 00 0C 00 01 00 0C"));   // this command
    EXPECT_FALSE(has("42 00 00 00 00 00 00 0A"));  // UNMAP: LUN 0 cannot unmap
    const auto thin = Run(ReportOpCodes(0), nullptr, m_ThinLun).Data;
    // Exactly one more descriptor of 8 bytes: UNMAP is the only command the thin unit adds, so the
    // list depends on the unit addressed.
    EXPECT_EQ(thin->size(), all->size() + 8);

    // RCTD: every descriptor says CTDP and is followed by its timeouts descriptor.
    const auto timed = Run(ReportOpCodes(0x80)).Data;
    // Each descriptor takes 8 bytes and its timeouts another 12, together 20.
    ASSERT_EQ(timed->size(), 4 + 20 * n);
    // CTDP is the 02 in byte 5. The timeouts descriptor starts with its own length, 0x000A = 10,
    // and leaves the timeouts at zero.
    EXPECT_EQ(HexOf(timed->data() + 4, 20),
              "00 00 00 00 00 02 00 06 00 0A 00 00 00 00 00 00 00 00 00 00");

    // Six bytes print as 6 * 3 - 1 = 17 characters, so the answer may be cut in the middle of a
    // descriptor.
    EXPECT_EQ(HexOf(Run(ReportOpCodes(0, 0, 0, 6)).Data).size(), 6u * 3 - 1);  // allocation length
}

// The answer for one command has the support value in byte 1, 03 for supported and 01 for not
// supported, then the CDB length and a usage map. In the map the first byte is the opcode and the
// others mark the bits that are evaluated: READ (10) has F8 in byte 1 for RDPROTECT, DPO and FUA.
TEST_F(ScsiDeviceThin, ReportSupportedOperationCodesDescribesOneCommand) {
    struct SOneCase {
        const char* Name;
        Bytes Cdb;
        unsigned long Lun;
        int Status;
        std::string Answer;
    };
    // An unsupported command is no error: the answer is GOOD with 00 01 00 00. A CHECK CONDITION
    // is for a question that makes no sense, such as a service action for READ (10) or an unknown
    // reporting option. The literal LUN 1 is the thin unit.
    const SOneCase cases[] = {
        {"READ (16) by operation code", ReportOpCodes(1, 0x88), 0, kGood,
         "00 03 00 10 88 F8 FF FF FF FF FF FF FF FF FF FF FF FF 00 00"},
        {"READ CAPACITY (16) by service action", ReportOpCodes(2, 0x9E, 0x10), 0, kGood,
         "00 03 00 10 9E 10 00 00 00 00 00 00 00 00 FF FF FF FF 00 00"},
        {"UNMAP on the thin unit", ReportOpCodes(1, 0x42), 1, kGood,
         "00 03 00 0A 42 01 00 00 00 00 00 FF FF 00"},
        {"UNMAP on a unit that cannot unmap", ReportOpCodes(1, 0x42), 0, kGood, "00 01 00 00"},
        {"an unknown service action", ReportOpCodes(2, 0x9E, 0x11), 0, kGood, "00 01 00 00"},
        {"either form, no service action", ReportOpCodes(3, 0x28), 0, kGood,
         "00 03 00 0A 28 F8 FF FF FF FF 00 FF FF 00"},
        {"with timeouts", ReportOpCodes(0x81, 0x00), 0, kGood,
         "00 83 00 06 00 00 00 00 00 00 00 0A 00 00 00 00 00 00 00 00 00 00"},
        {"by operation code, command with service actions", ReportOpCodes(1, 0x9E, 0x10), 0, kGood,
         "00 03 00 10 9E 10 00 00 00 00 00 00 00 00 FF FF FF FF 00 00"},
        {"by service action, command without", ReportOpCodes(2, 0x28), 0, kCheck, ""},
        {"reporting options 4", ReportOpCodes(4, 0x28), 0, kCheck, ""},
        {"another MAINTENANCE IN service action", ReportOpCodes(0, 0, 0, 4096, 0x0B), 0, kCheck,
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.Name);
        const auto response = Run(c.Cdb, nullptr, c.Lun);
        // The same sense is passed for all rows. ExpectStatus ignores it when the status is GOOD.
        ExpectStatus(response, c.Status, 0x05, 0x24, 0x00);
        if (c.Status == kGood) {
            EXPECT_EQ(HexOf(response.Data), c.Answer);
        }
    }
}

// A host may set what INQUIRY says of a unit; what it leaves empty keeps the derived default.
TEST_F(ScsiDevice, InquiryReportsTheIdentityTheHostSet) {
    CIscsiTarget::SLunIdentity identity;
    identity.Vendor = "ACME";
    identity.Product = "DB-VOLUME";
    identity.Revision = "2.1";
    identity.Serial = "SN-0042";
    // The identity is given when the unit is added and belongs to that LUN, not to the unit
    // object.
    const auto named = m_Target->AddLunDevice(std::make_shared<CMemLunDevice>(kGiB, 512),
                                              CIscsiTarget::ELunAccess::ReadWrite, identity);
    const auto standard = Run(Inquiry(0, 0), nullptr, named).Data;
    ASSERT_NE(standard, nullptr);
    // Vendor, product and revision fill fixed fields of 8, 16 and 4 characters, padded with spaces
    // on the right. 28 characters from byte 8 on cover all three.
    EXPECT_EQ(std::string(standard->data() + 8, 28), "ACME    DB-VOLUME       2.1 ");
    const auto serial = Run(Inquiry(1, 0x80), nullptr, named).Data;
    // For a serial set by the host the page length is its real length, 7, and not the 16 of the
    // derived default.
    EXPECT_EQ(HexOf(serial->data(), 4), "00 80 00 07");
    EXPECT_EQ(std::string(serial->data() + 4, 7), "SN-0042");
    // The designator follows the serial unless set, after the unit's vendor.
    const auto designator = Run(Inquiry(1, 0x83), nullptr, named).Data;
    // 0x0F = 15 is the 8-character padded vendor plus the 7 of the serial. The page length 0x23 =
    // 35 is 4 + 15 for this designator and 16 for the two port designators.
    EXPECT_EQ(HexOf(designator->data(), 8), "00 83 00 23 01 01 00 0F");  // port designators follow
    EXPECT_EQ(std::string(designator->data() + 8, 15), "ACME    SN-0042");
    identity.Designator = "VOLUME-7";
    // Same vendor and serial as before, but with a designator of its own, so it shows which of the
    // two wins.
    const auto own = m_Target->AddLunDevice(std::make_shared<CMemLunDevice>(kGiB, 512),
                                            CIscsiTarget::ELunAccess::ReadWrite, identity);
    EXPECT_EQ(std::string(Run(Inquiry(1, 0x83), nullptr, own).Data->data() + 8, 16),
              "ACME    VOLUME-7");
    // The unit without an identity keeps the defaults.
    EXPECT_EQ(std::string(Run(Inquiry(0, 0)).Data->data() + 8, 8), "QUELM   ");
    EXPECT_EQ(std::string(Run(Inquiry(1, 0x80)).Data->data() + 4, 16), "F8E0079436E602E0");

    // The initialisers follow the order of the fields: vendor, product, revision, serial,
    // designator. Each row breaks one rule, a length limit or the printable ASCII rule, since a
    // longer text would not fit its fixed INQUIRY field.
    const struct {
        CIscsiTarget::SLunIdentity identity;
        const char* error;
    } refused[] = {
        {{"NINECHARS", "", "", "", ""},
         "Invalid logical unit identity: vendor [NINECHARS] is longer than [8] bytes."},
        {{"", "", "12345", "", ""},
         "Invalid logical unit identity: revision [12345] is longer than [4] bytes."},
        {{"", "", "", "tab\there", ""},
         "Invalid logical unit identity: serial [tab\there] has a character that is not "
         "printable ASCII."},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.error);
        try {
            m_Target->AddLunDevice(m_Unit, CIscsiTarget::ELunAccess::ReadWrite, c.identity);
            // Reached only if the identity was accepted without an exception. It records a failure
            // without throwing, so the loop goes on with the next row.
            ADD_FAILURE() << "accepted";
        } catch (const std::exception& e) {
            // Compares the full message, as this is what tells the host which field and which
            // value to correct.
            EXPECT_STREQ(e.what(), c.error);
        }
    }
}

}  // namespace
}  // namespace iscsilib::target
