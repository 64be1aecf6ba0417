/*
 * Checks how CLUNList turns LUNs into the big-endian bytes of a Report LUNs response and back.
 * Numbers added with AddLun go out through Serial, and Unserial rebuilds a list from such bytes,
 * keeping the announced count apart from the entries that arrived. EncodeLun and DecodeLun are
 * held to be exact inverses, so a LUN has one accepted form.
 */
#include <gtest/gtest.h>
#include <string>

#include <iscsilib/LUNList.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/RecordingLogSink.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::scsi {
namespace {

using fakes::HexOf;

// An empty list still gives the 8-byte header, whose first four bytes count only the entry bytes:
// two LUNs give 2 * 8 = 16, written 00 00 00 10.
std::string SerialOf(std::initializer_list<unsigned long> luns) {
    CLUNList list;
    for (const unsigned long lun : luns) {
        list.AddLun(lun);
    }
    return HexOf(list.Serial());
}

TEST(LUNList, SerialWritesLengthAndEachLunInItsAddressingForm) {
    EXPECT_EQ(SerialOf({}), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({0, 1}),
              "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({255}), "00 00 00 08 00 00 00 00 00 FF 00 00 00 00 00 00");
    // Above 255 the first byte gains the bits 0x40: 256 is 0x0100, so 0x4000 + 0x0100 gives 41 00.
    // 14 bits remain for the number, hence 16383 is the last that fits.
    EXPECT_EQ(SerialOf({256}), "00 00 00 08 00 00 00 00 41 00 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({16383}), "00 00 00 08 00 00 00 00 7F FF 00 00 00 00 00 00");
    try {
        SerialOf({16384});
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "LUN [16384] cannot be addressed.");
    }
}

// The LUN field as the PDU header holds it: bytes 0-1 in the low 16 bits.
TEST(LUNList, DecodeLunAcceptsOnlyTheFormEncodeLunGives) {
    struct SRow {
        const char* Name;
        std::uint64_t Field;
        bool Addressed;
        unsigned long Lun;
    };
    const SRow rows[] = {
        {"peripheral 0", 0x0000, true, 0},
        {"peripheral 255", 0x00FF, true, 255},
        {"flat 256", 0x4100, true, 256},
        {"flat 16383", 0x7FFF, true, 16383},
        {"peripheral, bus 1", 0x0105, false, 0},
        {"flat 5: peripheral form is that LUN's", 0x4005, false, 0},
        {"logical unit addressing", 0x8005, false, 0},
        {"extended addressing", 0xC005, false, 0},
        {"second level", 0x0001'0005, false, 0},
        {"fourth level", 0x0001'0000'0000'0000, false, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        unsigned long lun = 0;
        // The row's Lun is compared only when the field is accepted. 0x4005 would name LUN 5, but
        // EncodeLun(5) gives 0x0005, so it is refused.
        EXPECT_EQ(CLUNList::DecodeLun(row.Field, lun), row.Addressed);
        if (row.Addressed) {
            EXPECT_EQ(lun, row.Lun);
            EXPECT_EQ(CLUNList::EncodeLun(row.Lun), row.Field);
        }
    }
}

TEST(LUNList, UnserialRestoresWhatSerialWrote) {
    CLUNList list;
    for (const unsigned long lun : {0ul, 7ul, 256ul, 0x1234ul}) {
        list.AddLun(lun);
    }
    CLUNList parsed;
    parsed.Unserial(list.Serial());
    EXPECT_EQ(parsed.GetMaxLunsNum(), 4u);
    ASSERT_EQ(parsed.GetActualLunsNum(), 4u);
    for (unsigned int i = 0; i < 4; ++i) {
        EXPECT_EQ(parsed.GetLunId(i), list.GetLunId(i));
    }
    EXPECT_TRUE(parsed.FindLUN(0x1234));
    EXPECT_FALSE(parsed.FindLUN(8));
    // An entry in another form: LUN 5 on bus 1.
    EXPECT_THROW(parsed.Unserial(fakes::MakeBuffer({0, 0, 0, 8, 0, 0, 0, 0, 1, 5}, 16)),
                 exc::CRuntimeExc);
}

TEST(LUNList, UnserialOfDataCutToAnAllocationLengthKeepsTheAnnouncedCount) {
    // The length announces 80 / 8 = 10 LUNs, while the 24 bytes hold (24 - 8) / 8 = 2 entries;
    // indexes are checked against the 2.
    auto data = fakes::MakeBuffer({0, 0, 0, 80, 0, 0, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 4}, 24);
    CLUNList list;
    list.Unserial(data);
    EXPECT_EQ(list.GetMaxLunsNum(), 10u);
    ASSERT_EQ(list.GetActualLunsNum(), 2u);
    EXPECT_EQ(list.GetLunId(0), 3u);
    EXPECT_EQ(list.GetLunId(1), 4u);
    try {
        list.GetLunId(2);
        FAIL();
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Index is out of range in CLUNList::GetLunId()");
    }
}

TEST(LUNList, UnserialOfLessThanAHeaderRaisesTheShortRead) {
    CLUNList list;
    EXPECT_THROW(list.Unserial(fakes::MakeBuffer({0, 0, 0, 8, 0})), exc::CRuntimeExc);
}

TEST(LUNList, TraceListsCountsAndLuns) {
    fakes::CRecordingLogSink log;
    CLUNList list;
    // 24 / 8 = 3 LUNs are announced and one entry is present in the 16 bytes. The sink already
    // records here, so a line logged by Unserial would break the comparison as well.
    list.Unserial(fakes::MakeBuffer({0, 0, 0, 24, 0, 0, 0, 0, 0, 9}, 16));
    list.Trace();
    std::vector<std::string> lines;
    for (const auto& line : log.Lines()) {
        EXPECT_EQ(line.Level, logging::ELevel::Trace);
        lines.push_back(line.Text);
    }
    EXPECT_EQ(lines, (std::vector<std::string>{"Report LUNs response.", "Maximum number of LUNs: 3",
                                               "Actual amount of LUNs: 1", "LUN: 9"}));
}

}  // namespace
}  // namespace iscsilib::scsi
