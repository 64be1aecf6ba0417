/*
 * Checks the typed layouts that lay named fields over the bytes of SCSI commands and of the data a
 * target sends back. Command layouts are filled by Parse from a memory device whose first byte,
 * the opcode, the test has already read. Data layouts are written with Set and SetText and turned
 * into bytes by Serialize, or described field by field by Describe. Byte order, padding, cutting
 * and offsets are pinned by comparing hex text and positions, so a moved or resized field fails
 * here. Each test builds its own buffers and layouts.
 */
#include <gtest/gtest.h>
#include <string>
#include <vector>

#include <iscsilib/scsi/ScsiLayouts.h>
#include <iscsilib/support/MemDev.h>

#include "fakes/ScsiBytes.h"

namespace iscsilib::target::scsi_impl {
namespace {

using fakes::HexOf;
using fakes::HexRepeat;

// Byte i of the buffer holds i + 1, so a parsed value tells where it came from: byte 1 must read 2
// and byte 15 must read 16. A failed ASSERT_EQ returns from this function only, so the caller
// still goes on to the next layout.
template <class Layout>
void ExpectParsesFifteenBytes(const char* name, int opCode) {
    SCOPED_TRACE(name);
    // A 20-byte CDB: the layout reads bytes 1 to 15 and leaves the rest.
    auto cdb = std::make_shared<cnt::array_t<char>>(20);
    for (std::size_t i = 0; i < cdb->size(); ++i) {
        (*cdb)[i] = static_cast<char>(i + 1);
    }
    io::mem_dev_t device(cdb);
    char opcode = 0;
    // The opcode has to be consumed first, because Parse starts at the device's current read
    // position.
    ASSERT_EQ(device.read(&opcode, 1), 1u);
    Layout fields;
    // A fresh layout already holds its own opcode. The buffer starts with 1, so repeating this
    // check after Parse shows that Parse leaves byte 0 alone.
    EXPECT_EQ(static_cast<unsigned char>(fields.Data()[0]), opCode);
    fields.Parse(device);
    EXPECT_EQ(Layout::Size(), 16);
    EXPECT_EQ(device.GetReadPos(), 16u);
    EXPECT_EQ(static_cast<unsigned char>(fields.Data()[0]), opCode);
    EXPECT_EQ(fields.Data()[1], 2);
    EXPECT_EQ(fields.Data()[15], 16);
}

// Six- and ten-byte commands are held to the same 16-byte size as the longest ones, so a layout
// for a short command needs padding up to sixteen bytes to pass.
TEST(Fields, EveryCdbLayoutParsesTheFifteenBytesAfterTheOpcode) {
    ExpectParsesFifteenBytes<CInquiryCdb>("INQUIRY", 0x12);
    ExpectParsesFifteenBytes<CModeSense6Cdb>("MODE SENSE (6)", 0x1A);
    ExpectParsesFifteenBytes<CRead10Cdb>("READ (10)", 0x28);
    ExpectParsesFifteenBytes<CWrite10Cdb>("WRITE (10)", 0x2A);
    ExpectParsesFifteenBytes<CVerify10Cdb>("VERIFY (10)", 0x2F);
    ExpectParsesFifteenBytes<CSynchronizeCache10Cdb>("SYNCHRONIZE CACHE (10)", 0x35);
    ExpectParsesFifteenBytes<CRead16Cdb>("READ (16)", 0x88);
    ExpectParsesFifteenBytes<CWrite16Cdb>("WRITE (16)", 0x8A);
    ExpectParsesFifteenBytes<CSynchronizeCache16Cdb>("SYNCHRONIZE CACHE (16)", 0x91);
    ExpectParsesFifteenBytes<CServiceActionIn16Cdb>("SERVICE ACTION IN (16)", 0x9E);
}

TEST(Fields, ReadsBigEndianNumbersAndLeavesUnreachedFieldsZero) {
    io::mem_dev_t full(fakes::MakeCdb({0x28, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x08}));
    char opcode = 0;
    full.read(&opcode, 1);
    CRead10Cdb read;
    read.Parse(full);
    // The address is bytes 2 to 5, here 00 00 01 00, which is 256 with the highest byte first; the
    // length is bytes 7 and 8.
    EXPECT_EQ(read.Get<FLogicalBlockAddress>(), 256u);
    EXPECT_EQ(read.Get<FTransferLength>(), 8u);

    // Four bytes remain after the opcode. Three of them reach the eight-byte address and become
    // its top bytes, and the rest of the address and the whole transfer length stay zero, without
    // an error.
    io::mem_dev_t shortCdb(fakes::MakeBuffer({0x88, 0x00, 0xFF, 0xFF, 0xFF}));
    shortCdb.read(&opcode, 1);
    CRead16Cdb read16;
    read16.Parse(shortCdb);
    EXPECT_EQ(read16.Get<FLogicalBlockAddress64>(), 0xFFFFFF0000000000ULL);
    EXPECT_EQ(read16.Get<FTransferLength32>(), 0u);
}

TEST(InDataFields, FreshLayoutsHoldBlanksInTextAndZerosElsewhere) {
    const CStandardInquiryData inquiry;
    // The 28 blanks are the three text fields side by side: vendor, product and revision.
    EXPECT_EQ(HexOf(inquiry.Serialize()),
              HexRepeat("00", 8) + " " + HexRepeat("20", 28) + " " + HexRepeat("00", 60));
    EXPECT_EQ(HexOf(CSenseBuffer().Serialize()), HexRepeat("00", 16));
}

TEST(InDataFields, SetWritesTheLowOrderBytesMostSignificantFirst) {
    CRigidDiskGeometryPage page;
    page.Set<FNumberOfCylinders>(0x01ABCDEF);  // three bytes: the top byte is dropped
    page.Set<FRoataionRate>(15000);
    EXPECT_EQ(HexOf(reinterpret_cast<const char*>(page.Field<FNumberOfCylinders>()), 3),
              "AB CD EF");
    EXPECT_EQ(page.Get<FNumberOfCylinders>(), 0xABCDEFu);
    EXPECT_EQ(page.Get<FRoataionRate>(), 15000u);

    CStandardInquiryData inquiry;
    // Short text is filled up with blanks and long text is cut to the field's width. No
    // terminating zero is stored, so the checks below build their strings with an explicit length.
    inquiry.SetText<FRevisionLevel>("0");
    inquiry.SetText<FVendorID>("LONGER THAN EIGHT");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.Field<FRevisionLevel>()), 4),
              "0   ");
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(inquiry.Field<FVendorID>()), 8),
              "LONGER T");
}

TEST(InDataFields, DescriptorListGivesNamesWidthsKindsAndStorageInWireOrder) {
    CStandardInquiryData inquiry;
    const auto fields = inquiry.Describe();
    const std::vector<std::string> names{"DeviceType",
                                         "Removable",
                                         "Version",
                                         "InqFlags1",
                                         "AdditionalLength",
                                         "InqFlags2",
                                         "InqFlags3",
                                         "InqFlags4",
                                         "VendorID",
                                         "ProductID",
                                         "RevisionLevel",
                                         "Reserved",
                                         "VersionDescription1",
                                         "VersionDescription2",
                                         "VersionDescription3",
                                         "VersionDescription4",
                                         "Reserved"};
    ASSERT_EQ(fields.size(), names.size());
    // Running sum of the widths, which is where each field must start if the list is in wire order
    // and has no gaps.
    std::size_t offset = 0;
    std::size_t i = 0;
    for (const auto& field : fields) {
        SCOPED_TRACE(field.Name);
        EXPECT_EQ(field.Name, names[i]);
        EXPECT_EQ(field.Kind, field.Name == "VendorID" || field.Name == "ProductID" ||
                                      field.Name == "RevisionLevel"
                                  ? 1
                                  : 0);
        // Fields named exactly "Reserved" give no storage, yet their width still counts, or the
        // offsets of the fields after them would be wrong.
        EXPECT_EQ(field.Storage, field.Name == "Reserved" ? nullptr : inquiry.Data() + offset);
        offset += field.Width;
        ++i;
    }
    EXPECT_EQ(offset, CStandardInquiryData::Size());

    CSenseBuffer sense;
    std::size_t senseWidth = 0;
    for (const auto& field : sense.Describe()) {
        EXPECT_NE(field.Storage, nullptr) << field.Name;  // "Rsvd…" fields keep their storage
        senseWidth += field.Width;
    }
    EXPECT_EQ(senseWidth, 16u);
}

TEST(InDataFields, PlaceholdersAddNoFieldAndNoByte) {
    TInDataFields<FDeviceType, CNull5, FPageLength, CNull16> layout;
    // One byte each for the two real fields. The second starts at offset 1, so the placeholder
    // between them takes no room.
    EXPECT_EQ(layout.Size(), 2u);
    EXPECT_EQ(layout.Describe().size(), 2u);
    EXPECT_EQ((decltype(layout)::OffsetOf<FPageLength>()), 1u);
}

TEST(Fields, HexsGivesTwoLowerCaseDigits) {
    EXPECT_EQ(hexs(10), "0a");
    EXPECT_EQ(hexs(0), "00");
    EXPECT_EQ(hexs(0xB0), "b0");
    EXPECT_EQ(hexs(0xFF), "ff");
}

}  // namespace
}  // namespace iscsilib::target::scsi_impl
