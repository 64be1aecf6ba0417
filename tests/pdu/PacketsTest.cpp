/*
 * Builds PDUs by poking raw header bytes, wraps them in typed packets and checks what the wrappers
 * read back. ScsiCommandPdu and Ahs supply the SCSI command cases: the first fills the CDB field
 * and attaches the second's bytes as the additional header segment. GetCDBData must then join both
 * parts, ignore segments of another type, or throw when the stated length does not fit. Filler
 * bytes encode their own position, so a wrong offset shows up as a wrong value.
 */
#include <gtest/gtest.h>
#include <vector>

#include <iscsilib/pdu/Packets.h>
#include <iscsilib/support/RuntimeExc.h>

namespace iscsilib::pdu {
namespace {

std::shared_ptr<CGenericPdu> ScsiCommandPdu(const std::vector<unsigned char>& ahs) {
    auto pdu = CGenericPdu::CreateNew();
    pdu->GetBHS()[0] = 0x01;
    for (int i = 0; i < 16; ++i) {
        // The CDB field is bytes 32 to 47 of the 48-byte header, so it reads A0 to AF.
        pdu->GetBHS()[32 + i] = static_cast<unsigned char>(0xA0 + i);
    }
    if (!ahs.empty()) {
        pdu->SetAHS(ahs.data(), ahs.size());
    }
    return pdu;
}

// Builds a segment whose stated length and real size can disagree. The length is big-endian, so 17
// becomes 00 11. totalBytes must be at least 3, since bytes 0 to 2 are written unconditionally.
std::vector<unsigned char> Ahs(unsigned short ahsLength,
                               unsigned char type,
                               std::size_t totalBytes) {
    std::vector<unsigned char> ahs(totalBytes, 0);
    ahs[0] = static_cast<unsigned char>(ahsLength >> 8);
    ahs[1] = static_cast<unsigned char>(ahsLength);
    ahs[2] = type;
    for (std::size_t i = 4; i < totalBytes; ++i) {
        ahs[i] = static_cast<unsigned char>(i);
    }
    return ahs;
}

TEST(Packets, WrappingStampsOnlyNewPdus) {
    auto received = CGenericPdu::CreateNew();
    received->GetBHS()[0] = 0x02;  // task management
    CUnknownRequestPacket unknown(received);
    EXPECT_EQ(unknown.GetPdu()->GetOpCode(), EOpCode::TaskManagementRequest);

    CPacket<SReadyToTransferHeader, EOpCode::ReadyToTransfer> r2t(CGenericPdu::CreateNew());
    EXPECT_EQ(r2t.GetPdu()->GetBHS()[0], 0x31);
}

TEST(Packets, LoginFlagsGiveStageAndTransit) {
    auto pdu = CGenericPdu::CreateNew();
    pdu->GetBHS()[0] = 0x43;
    // 0x87 is 1000 0111: the top bit is transit and the low two bits give next stage 3. In 0x43
    // above, bit 0x40 marks the request immediate.
    pdu->GetBHS()[1] = 0x87;
    CLoginRequestData login(pdu);
    const unsigned char flags = login->Flags;
    EXPECT_EQ(flags & kNsgMask, 3);
    EXPECT_TRUE(flags & kTransitBit);
    EXPECT_TRUE(login.GetPdu()->IsImmediate());
}

TEST(ScsiRequestData, CdbWithoutAhsIsTheHeaderBytes) {
    CScsiRequestData request(ScsiCommandPdu({}));
    auto cdb = request.GetCDBData();
    ASSERT_EQ(cdb->size(), 16u);
    EXPECT_EQ(static_cast<unsigned char>((*cdb)[0]), 0xA0);
    EXPECT_EQ(static_cast<unsigned char>((*cdb)[15]), 0xAF);
}

TEST(ScsiRequestData, ExtendedCdbFollowsTheHeaderBytes) {
    // AHSLength leaves out its own two bytes and the type byte: 3 + 17 = 20. One of the 17 is
    // reserved, leaving 16 CDB bytes.
    CScsiRequestData request(ScsiCommandPdu(Ahs(17, 1, 20)));
    auto cdb = request.GetCDBData();
    ASSERT_EQ(cdb->size(), 32u);
    EXPECT_EQ(static_cast<unsigned char>((*cdb)[15]), 0xAF);
    for (int i = 0; i < 16; ++i) {
        // CDB data starts at segment byte 4, which holds the value 4.
        EXPECT_EQ(static_cast<unsigned char>((*cdb)[16 + i]), 4 + i);
    }
}

TEST(ScsiRequestData, OtherAhsTypesAreIgnored) {
    CScsiRequestData request(ScsiCommandPdu(Ahs(5, 2, 8)));
    EXPECT_EQ(request.GetCDBData()->size(), 16u);
}

TEST(ScsiRequestData, BadAhsLengthsAreRefused) {
    struct Row {
        const char* name;
        std::vector<unsigned char> ahs;
        const char* message;
    };
    const Row rows[] = {
        {"ahs of 1 byte", {0}, "Invalid AHS length."},
        {"AHSLength 1", Ahs(1, 1, 4), "Invalid extended CDB length."},
        {"AHSLength 0", Ahs(0, 1, 4), "Invalid extended CDB length."},
        // claims 17 CDB bytes beyond the 16 but the AHS holds only 8 bytes: nothing read past it
        {"longer than the AHS", Ahs(17, 1, 8), "Invalid extended CDB length."},
        {"one byte past the AHS", Ahs(6, 1, 8), "Invalid extended CDB length."},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        auto pdu = CGenericPdu::CreateNew();
        pdu->GetBHS()[0] = 0x01;
        // SetAHS keeps any byte count for this test; a received AHS is a multiple of 4.
        pdu->SetAHS(row.ahs.data(), row.ahs.size());
        CScsiRequestData request(pdu);
        try {
            request.GetCDBData();
            // Reached only if nothing was thrown; it returns from the test, so later rows do not
            // run.
            FAIL();
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_STREQ(e.what(), row.message);
        }
    }
    // Exactly filling the AHS is fine: AHSLength 5 gives 4 more CDB bytes in an 8-byte AHS.
    CScsiRequestData exact(ScsiCommandPdu(Ahs(5, 1, 8)));
    EXPECT_EQ(exact.GetCDBData()->size(), 20u);
}

}  // namespace
}  // namespace iscsilib::pdu
