/*
 * Tests how a PDU is read from a device, changed in memory and written back. Helpers put hand-made
 * bytes behind a memory device and fetch what was serialized, so the expectations are stated as
 * wire bytes: a 48-byte header, then the additional header segment (AHS), then data padded to a
 * multiple of four. Further tests cover the limits on segment lengths, data shared by reference,
 * and the header fields' byte order. Each test builds its own PDUs and devices.
 */
#include <cstring>
#include <gtest/gtest.h>
#include <vector>

#include <iscsilib/pdu/GenericPdu.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/pdu/Packets.h>
#include <iscsilib/support/MemDev.h>
#include <iscsilib/support/RuntimeExc.h>

namespace iscsilib::pdu {
namespace {

using Bytes = std::vector<unsigned char>;

std::shared_ptr<io::mem_dev_t> DeviceOver(const Bytes& bytes) {
    auto buf = std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(bytes.data()),
                                                    bytes.size());
    return std::make_shared<io::mem_dev_t>(buf);
}

// Returns a copy of the device's whole buffer, regardless of its read position, so later writes do
// not change the result.
Bytes Written(const std::shared_ptr<io::mem_dev_t>& device) {
    const auto& buf = *device->GetBuf();
    return Bytes(buf.begin(), buf.end());
}

// Builds a 48-byte header that is zero except for byte 0 and the lengths. totalAhs counts
// four-byte words, so 2 announces 8 bytes. dataLength goes into bytes 5 to 7, highest byte first,
// without padding: 8193 becomes 00 20 01.
Bytes Header(unsigned char byte0, unsigned char totalAhs, unsigned int dataLength) {
    Bytes header(48, 0);
    header[0] = byte0;
    header[4] = totalAhs;
    header[5] = static_cast<unsigned char>(dataLength >> 16);
    header[6] = static_cast<unsigned char>(dataLength >> 8);
    header[7] = static_cast<unsigned char>(dataLength);
    return header;
}

TEST(GenericPdu, NewPduIsUnsetAndSerializesToBareHeader) {
    auto pdu = CGenericPdu::CreateNew();
    EXPECT_EQ(pdu->GetOpCode(), EOpCode::NotSet);
    EXPECT_FALSE(pdu->IsImmediate());
    EXPECT_EQ(pdu->GetAHSLength(), 0u);
    EXPECT_EQ(pdu->GetDataLength(), 0u);
    EXPECT_EQ(pdu->GetAHS(), nullptr);
    EXPECT_EQ(pdu->GetData(), nullptr);
    auto out = std::make_shared<io::mem_dev_t>();
    pdu->Serialize(out);
    // An unset opcode is written as 0x1f in byte 0, and with no segments nothing follows the
    // header.
    EXPECT_EQ(Written(out), Header(0x1f, 0, 0));
}

TEST(GenericPdu, UnserializeSkipsPaddingSoTheNextPduFollows) {
    Bytes stream = Header(0x01, 0, 5);
    for (unsigned char c : Bytes{'h', 'e', 'l', 'l', 'o', 0xAA, 0xBB, 0xCC}) {  // padding ignored
        stream.push_back(c);
    }
    Bytes second = Header(0x00, 2, 0);
    // Two words of AHS and no data, so this PDU ends at its AHS without padding.
    second.insert(second.end(), {1, 2, 3, 4, 5, 6, 7, 8});
    stream.insert(stream.end(), second.begin(), second.end());

    auto device = DeviceOver(stream);
    auto first = CGenericPdu::Unserialize(device);
    // Five data bytes are padded to eight, so the first PDU must consume 56 bytes. Stopping at 53
    // would make the pad bytes the start of the next header.
    EXPECT_EQ(device->GetReadPos(), 48u + 5 + 3);
    EXPECT_EQ(first->GetOpCode(), EOpCode::ScsiCommand);
    ASSERT_EQ(first->GetDataLength(), 5u);
    EXPECT_EQ(std::string(first->GetData(), 5), "hello");

    auto next = CGenericPdu::Unserialize(device);
    EXPECT_EQ(device->GetReadPos(), stream.size());
    EXPECT_EQ(next->GetOpCode(), EOpCode::NopOut);
    ASSERT_EQ(next->GetAHSLength(), 8u);
    EXPECT_EQ(next->GetAHS()[7], 8);
    EXPECT_EQ(next->GetData(), nullptr);
}

TEST(GenericPdu, TruncatedStreamRaises) {
    Bytes stream = Header(0x01, 0, 100);
    // The header announces 100 data bytes but only 10 follow, so the header is read in full and
    // the failure comes in the data segment.
    stream.resize(48 + 10);
    // A memory device returns fewer bytes at its end; Unserialize relies on the device for
    // exact reads, so wrap it in a stream that raises on short reads.
    class CExactDev : public io::mem_dev_t {
    public:
        using io::mem_dev_t::mem_dev_t;
        // Turns a short read into an exception, as the exact-read contract requires.
        std::size_t read(void* b, std::size_t n) override {
            if (io::mem_dev_t::read(b, n) != n) {
                throw exc::CRuntimeExc("Connection was closed by the peer.");
            }
            return n;
        }
    };
    auto buf = std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(stream.data()),
                                                    stream.size());
    EXPECT_THROW(CGenericPdu::Unserialize(std::make_shared<CExactDev>(buf)), exc::CRuntimeExc);
}

// The announced length is checked before the segment is read: the data of a refused PDU is
// never asked for (the device holds none), and the limit is asked once the header is in.
TEST(GenericPdu, DataSegmentAboveTheLimitIsRefusedBeforeItIsRead) {
    // One byte above the limit, and the largest length that the 24-bit field can announce.
    for (const unsigned int announced : {8193u, 0xffffffu}) {
        SCOPED_TRACE(announced);
        auto device = DeviceOver(Header(0x03, 0, announced));
        int asked = 0;
        try {
            // The limit is passed as a callable here, so the test can count how often it is asked;
            // the last check of this test passes a plain number.
            CGenericPdu::Unserialize(device, [&] {
                ++asked;
                return std::size_t{8192};
            });
            ADD_FAILURE() << "accepted";
        } catch (const exc::CRuntimeExc& e) {
            EXPECT_EQ(std::string(e.what()), "PDU data segment of [" + std::to_string(announced) +
                                                 "] bytes exceeds the limit of [8192] bytes.");
        }
        EXPECT_EQ(asked, 1);
        // Only the header was consumed, so the refusal came before any attempt on the data.
        EXPECT_EQ(device->GetReadPos(), 48u);
    }
    // Exactly the limit is accepted. 8192 is a multiple of four, so the stream needs no pad bytes.
    Bytes atLimit = Header(0x03, 0, 8192);
    atLimit.resize(48 + 8192, 'k');
    EXPECT_EQ(CGenericPdu::Unserialize(DeviceOver(atLimit), 8192)->GetDataLength(), 8192u);
}

TEST(GenericPdu, SetOpcodeKeepsImmediateBitOnly) {
    struct Row {
        unsigned char before;
        EOpCode opcode;
        unsigned char after;
    };
    // Bit 0x40 survives and everything else in byte 0 is replaced. 0x41 with opcode 0x25 gives
    // 0x65, while 0xC1 with opcode 0x20 gives 0x60 because bit 0x80 is dropped.
    for (const Row& row :
         {Row{0x41, EOpCode::ScsiDataIn, 0x65}, Row{0x1f, EOpCode::ScsiDataIn, 0x25},
          Row{0xC1, EOpCode::NopIn, 0x60}, Row{0x80, EOpCode::Reject, 0x3f}}) {
        SCOPED_TRACE(int(row.before));
        CGenericPdu pdu;
        pdu.GetBHS()[0] = row.before;
        pdu.SetOpcode(row.opcode);
        EXPECT_EQ(pdu.GetBHS()[0], row.after);
    }
}

TEST(GenericPdu, AppendDataKeepsDataSegmentLengthAndSerializePads) {
    auto pdu = CGenericPdu::CreateNew();
    pdu->AppendData("0123456789", 10);
    pdu->AppendData("abc", 3);
    auto* header = reinterpret_cast<SScsiDataInHeader*>(pdu->GetBHS());
    // The header field is already right before Serialize runs, and it counts the 13 real bytes of
    // both appends, not the padding.
    EXPECT_EQ(static_cast<unsigned int>(header->DataSegmentLength), 13u);
    auto out = std::make_shared<io::mem_dev_t>();
    pdu->Serialize(out);
    const Bytes wire = Written(out);
    ASSERT_EQ(wire.size(), 48u + 13 + 3);
    EXPECT_EQ(wire[7], 13);
    EXPECT_EQ(Bytes(wire.end() - 3, wire.end()), Bytes(3, 0));
}

TEST(GenericPdu, SerializeRecomputesLengthsFromSegments) {
    auto pdu = CGenericPdu::CreateNew();
    // Eight bytes, a whole number of four-byte words, so the length field must come out as 2.
    const unsigned char ahs[8] = {0, 5, 1, 0, 9, 9, 9, 9};
    pdu->SetAHS(ahs, sizeof(ahs));
    pdu->AppendData("x", 1);
    pdu->GetBHS()[4] = 77;  // stale values are overwritten
    pdu->GetBHS()[7] = 99;
    auto out = std::make_shared<io::mem_dev_t>();
    pdu->Serialize(out);
    const Bytes wire = Written(out);
    ASSERT_EQ(wire.size(), 48u + 8 + 1 + 3);
    EXPECT_EQ(wire[4], 2);
    EXPECT_EQ(wire[7], 1);
    // The data starts right after the AHS, at 48 + 8 = 56.
    EXPECT_EQ(wire[56], 'x');
}

TEST(GenericPdu, TooLongAhsFailsAndWritesNothing) {
    auto pdu = CGenericPdu::CreateNew();
    // 1024 bytes are 256 words, one more than the single length byte can hold; 1020 bytes would be
    // the most.
    const std::vector<unsigned char> ahs(1024, 0);
    pdu->SetAHS(ahs.data(), ahs.size());
    auto out = std::make_shared<io::mem_dev_t>();
    try {
        pdu->Serialize(out);
        FAIL() << "an AHS of 1024 bytes does not fit TotalAHSLength";
    } catch (const exc::CRuntimeExc& e) {
        EXPECT_STREQ(e.what(), "Unable to cast value from [unsigned long] to [unsigned char].");
    }
    // The lengths must be converted before the first write: a header already sent could not be
    // taken back, and the peer would lose its place in the stream.
    EXPECT_EQ(out->GetBuf()->size(), 0u);
}

TEST(GenericPdu, DataSegmentBeyond24BitsFailsAndWritesNothing) {
    auto pdu = CGenericPdu::CreateNew();
    // 1 << 24 is one more than 0xffffff, the largest length that fits in three bytes.
    auto big = std::make_shared<const cnt::array_t<char>>(std::size_t{1} << 24);
    pdu->SetDataRef(big, 0, big->size());
    auto out = std::make_shared<io::mem_dev_t>();
    EXPECT_THROW(pdu->Serialize(out), exc::CRuntimeExc);
    EXPECT_EQ(out->GetBuf()->size(), 0u);
}

TEST(GenericPdu, SharedDataSliceIsSentWithoutCopy) {
    auto buffer = std::make_shared<cnt::array_t<char>>(10);
    std::memcpy(buffer->data(), "0123456789", 10);
    auto pdu = CGenericPdu::CreateNew();
    pdu->SetDataRef(buffer, 4, 3);
    // Comparing addresses, not contents, is what proves that the PDU points into the shared
    // buffer.
    EXPECT_EQ(pdu->GetData(), buffer->data() + 4);
    EXPECT_EQ(pdu->GetDataLength(), 3u);
    auto out = std::make_shared<io::mem_dev_t>();
    pdu->Serialize(out);
    const Bytes wire = Written(out);
    // Three data bytes take one pad byte, and only the slice is sent, not the ten bytes of the
    // buffer.
    ASSERT_EQ(wire.size(), 48u + 4);
    EXPECT_EQ(std::string(wire.begin() + 48, wire.begin() + 51), "456");
    // Appending copies the slice first.
    pdu->AppendData("!", 1);
    EXPECT_EQ(std::string(pdu->GetData(), pdu->GetDataLength()), "456!");
}

// The LUN is stored as four 16-bit words, the lowest word first, each with its high byte first. So
// 0x0102 fills bytes 8 and 9 with 01 02, and 0x0004000300020001 reads 0001 0002 0003 0004 on the
// wire. Other fields are plain big-endian.
TEST(RawField, LunWordOrderAndBigEndianFields) {
    CGenericPdu pdu;
    auto* header = reinterpret_cast<SScsiRequestHeader*>(pdu.GetBHS());
    header->Lun = 0x0102UL;
    EXPECT_EQ(Bytes(pdu.GetBHS() + 8, pdu.GetBHS() + 16), (Bytes{0x01, 0x02, 0, 0, 0, 0, 0, 0}));
    header->Lun = 0x0004000300020001UL;
    EXPECT_EQ(Bytes(pdu.GetBHS() + 8, pdu.GetBHS() + 16), (Bytes{0, 1, 0, 2, 0, 3, 0, 4}));
    EXPECT_EQ(static_cast<unsigned long>(header->Lun), 0x0004000300020001UL);
    EXPECT_TRUE(header->Lun == 0x0004000300020001UL);

    header->ExpectedDataTransferLength = 0x11223344u;
    EXPECT_EQ(Bytes(pdu.GetBHS() + 20, pdu.GetBHS() + 24), (Bytes{0x11, 0x22, 0x33, 0x44}));
    // The same 48 bytes seen through another header type: Tsih occupies bytes 14 and 15, over the
    // last word of the LUN set above.
    auto* login = reinterpret_cast<SLoginRequestHeader*>(pdu.GetBHS());
    login->Tsih = static_cast<unsigned short>(0xABCD);
    EXPECT_EQ(pdu.GetBHS()[14], 0xAB);
    EXPECT_EQ(pdu.GetBHS()[15], 0xCD);
}

TEST(RawField, U24DropsHighByte) {
    CGenericPdu pdu;
    auto* header = reinterpret_cast<SScsiRequestHeader*>(pdu.GetBHS());
    // Assigning to the field does not raise: 0x12345678 is cut to 0x345678. Code that sets a
    // length directly must therefore check the range itself, as Serialize does for the segments it
    // holds.
    header->DataSegmentLength = 0x12345678u;
    EXPECT_EQ(static_cast<unsigned int>(header->DataSegmentLength), 0x345678u);
    EXPECT_EQ(pdu.GetBHS()[5], 0x34);
}

}  // namespace
}  // namespace iscsilib::pdu
