/*
 * Checks how a list of logical unit numbers is written as REPORT LUNS data and read back. The data
 * is a four-byte list length, four zero bytes and eight bytes per unit. Serial is compared with
 * fixed bytes, Unserial with lists that are whole or cut short, and Trace with the lines that
 * reach a recording log sink.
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

std::string SerialOf(std::initializer_list<unsigned long> luns) {
    CLUNList list;
    for (const unsigned long lun : luns) {
        list.AddLun(lun);
    }
    return HexOf(list.Serial());
}

TEST(LUNList, SerialWritesLengthAndLunsLeastSignificantWordFirst) {
    EXPECT_EQ(SerialOf({}), "00 00 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({0, 1}),
              "00 00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 01 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({5}), "00 00 00 08 00 00 00 00 00 05 00 00 00 00 00 00");
    EXPECT_EQ(SerialOf({0x1234}), "00 00 00 08 00 00 00 00 12 34 00 00 00 00 00 00");
    // The number is split into 16-bit words, lowest word first, but each word keeps its high byte
    // first: CDEF, 89AB, 4567, 0123.
    EXPECT_EQ(SerialOf({0x0123456789ABCDEFul}), "00 00 00 08 00 00 00 00 CD EF 89 AB 45 67 01 23");
}

TEST(LUNList, UnserialRestoresWhatSerialWrote) {
    CLUNList list;
    for (const unsigned long lun : {0ul, 7ul, 0x1234ul, 0xFEDCBA9876543210ul}) {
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
}

TEST(LUNList, UnserialOfDataCutToAnAllocationLengthKeepsTheAnnouncedCount) {
    // The length field announces 80 / 8 = 10 units, while the 24-byte buffer has room for (24 - 8)
    // / 8 = 2 after the header.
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
    // Five bytes cannot fill the eight-byte header.
    EXPECT_THROW(list.Unserial(fakes::MakeBuffer({0, 0, 0, 8, 0})), exc::CRuntimeExc);
}

TEST(LUNList, TraceListsCountsAndLuns) {
    fakes::CRecordingLogSink log;
    CLUNList list;
    // Announces 24 / 8 = 3 units but carries (16 - 8) / 8 = 1.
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
