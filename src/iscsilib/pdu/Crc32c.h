// CCrc32c: the CRC32C (Castagnoli) digest that iSCSI puts after a PDU's header and after its
// padded data segment when HeaderDigest or DataDigest is CRC32C (RFC 3720, sections 10.2.3 and
// 12.1, appendix B.4). Computed by ISA-L, which uses the processor's CRC32 instruction where it
// has one, so that a digest costs little beside the copy of the data. Fed in pieces, so that a
// segment can be digested as it arrives or leaves; a plain value, used by one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace iscsilib::pdu {

class CCrc32c {
public:
    // The size of a digest on the wire.
    static constexpr std::size_t kSize = 4;

    // The digest of one buffer.
    static std::uint32_t Compute(const void* bytes, std::size_t count);

    // The data digest of a data segment of count bytes: the segment and the zero bytes that pad
    // it to a multiple of 4 (RFC 3720, section 10.2.3).
    static std::uint32_t OfDataSegment(const void* bytes, std::size_t count);

    // Adds bytes to the digested stream.
    void Update(const void* bytes, std::size_t count);
    // Adds the zero padding that follows a data segment of count bytes.
    void UpdatePadding(std::size_t count);
    // The digest of everything added so far; adding more afterwards goes on from there.
    std::uint32_t Value() const { return ~m_State; }

    // The digest's four bytes in wire order: least significant byte first (appendix B.4 lists
    // the digest of 32 zero bytes as aa 36 91 8a).
    static void Store(std::uint32_t digest, unsigned char* wire);
    static std::uint32_t Load(const unsigned char* wire);

private:
    std::uint32_t m_State = 0xffffffffu;
};

}  // namespace iscsilib::pdu
