/*
 * Checks CRC-32C digests three ways. Known inputs must give the published wire bytes, and those
 * bytes must load back to the same number. Feeding a text in two pieces must match digesting it
 * whole, and the data segment variant must match a plain digest over the padded bytes. The tests
 * share no state, so their order does not matter.
 */
#include <gtest/gtest.h>
#include <numeric>
#include <string>
#include <vector>

#include <iscsilib/pdu/Crc32c.h>

namespace iscsilib::pdu {
namespace {

using Bytes = std::vector<unsigned char>;

Bytes Filled(unsigned char value) {
    return Bytes(32, value);
}

// Gives 0 to 31 when up is true and 31 down to 0 otherwise; at i = 0 the falling case stores 31.
Bytes Counting(bool up) {
    Bytes bytes(32);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<unsigned char>(up ? i : 31 - i);
    }
    return bytes;
}

// The known answers of RFC 3720, appendix B.4, as the four bytes sent on the wire.
TEST(Crc32c, KnownAnswersOfTheRfc) {
    // One 48-byte header without data: the opcode is in byte 0 and the CDB starts at byte 32 with
    // 0x28, READ (10).
    const Bytes readCommand = {0x01, 0xc0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00, 0x00,
                               0x00, 0x00, 0x04, 0x00, 0x00, 0x00, 0x00, 0x14, 0x00, 0x00,
                               0x00, 0x18, 0x28, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                               0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    const struct {
        const char* name;
        Bytes data;
        Bytes wire;
    } cases[] = {
        {"32 bytes of zeros", Filled(0x00), {0xaa, 0x36, 0x91, 0x8a}},
        {"32 bytes of ones", Filled(0xff), {0x43, 0xab, 0xa8, 0x62}},
        {"32 incrementing bytes", Counting(true), {0x4e, 0x79, 0xdd, 0x46}},
        {"32 decrementing bytes", Counting(false), {0x5c, 0xdb, 0x3f, 0x11}},
        {"a SCSI READ (10) command PDU", readCommand, {0x56, 0x3a, 0x96, 0xd9}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint32_t digest = CCrc32c::Compute(c.data.data(), c.data.size());
        Bytes wire(CCrc32c::kSize);
        // The wire order is least significant byte first: 32 zeros digest to 0x8a9136aa and are
        // sent as aa 36 91 8a. Checking Load against the listed bytes, not against Store's output,
        // keeps an order mistake made in both from cancelling out.
        CCrc32c::Store(digest, wire.data());
        EXPECT_EQ(wire, c.wire);
        EXPECT_EQ(CCrc32c::Load(c.wire.data()), digest);
    }
}

TEST(Crc32c, PiecesGiveTheDigestOfTheWhole) {
    std::string text(100000, '\0');
    std::iota(text.begin(), text.end(), 'a');
    const std::uint32_t whole = CCrc32c::Compute(text.data(), text.size());
    // Cuts at 0 and at the full size make one of the two updates empty, which must leave the
    // running digest unchanged; cuts at 1 and 7 start the second piece at an odd offset.
    for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, std::size_t{7}, text.size()}) {
        SCOPED_TRACE(cut);
        CCrc32c crc;
        crc.Update(text.data(), cut);
        crc.Update(text.data() + cut, text.size() - cut);
        EXPECT_EQ(crc.Value(), whole);
    }
    // Nothing digested: the initial value inverted.
    EXPECT_EQ(CCrc32c().Value(), 0u);
}

// A data digest covers the padding: 29 bytes digest as the same 29 bytes and three zeros.
TEST(Crc32c, DataSegmentDigestCoversThePadding) {
    for (const std::size_t count : {std::size_t{29}, std::size_t{32}}) {
        SCOPED_TRACE(count);
        Bytes padded(32, 0);
        for (std::size_t i = 0; i < count; ++i) {
            padded[i] = static_cast<unsigned char>(i + 1);
        }
        EXPECT_EQ(CCrc32c::OfDataSegment(padded.data(), count),
                  CCrc32c::Compute(padded.data(), padded.size()));
    }
    // An empty segment may come with a null pointer and gives 0, the same value as a fresh object.
    EXPECT_EQ(CCrc32c::OfDataSegment(nullptr, 0), 0u);
}

}  // namespace
}  // namespace iscsilib::pdu
