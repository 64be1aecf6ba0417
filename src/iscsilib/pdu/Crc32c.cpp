/*
 * Digests bytes through one running CRC32C state. The one-shot functions feed a local object with
 * Update and return its inverted state, and a caller with data in pieces does the same by hand;
 * Store and Load turn the number into its four wire bytes and back.
 */
#include "iscsilib/pdu/Crc32c.h"

#include <climits>
#include <isa-l/crc.h>

namespace iscsilib::pdu {

std::uint32_t CCrc32c::Compute(const void* bytes, std::size_t count) {
    CCrc32c crc;
    crc.Update(bytes, count);
    return crc.Value();
}

std::uint32_t CCrc32c::OfDataSegment(const void* bytes, std::size_t count) {
    CCrc32c crc;
    crc.Update(bytes, count);
    crc.UpdatePadding(count);
    return crc.Value();
}

void CCrc32c::UpdatePadding(std::size_t count) {
    static const unsigned char kZeros[3] = {0, 0, 0};
    // The outer % 4 turns 4 into 0 for a whole segment: 5 bytes take 3 zeros, 8 take none.
    Update(kZeros, (4 - count % 4) % 4);
}

void CCrc32c::Update(const void* bytes, std::size_t count) {
    // ISA-L takes an int length and a non-const buffer it only reads; without the final
    // inversion, so that pieces chain.
    auto* at = static_cast<unsigned char*>(const_cast<void*>(bytes));
    while (count != 0) {
        const std::size_t piece = count < static_cast<std::size_t>(INT_MAX) ? count : INT_MAX;
        m_State = crc32_iscsi(at, static_cast<int>(piece), m_State);
        at += piece;
        count -= piece;
    }
}

void CCrc32c::Store(std::uint32_t digest, unsigned char* wire) {
    for (std::size_t i = 0; i < kSize; ++i) {
        wire[i] = static_cast<unsigned char>(digest >> (8 * i));
    }
}

std::uint32_t CCrc32c::Load(const unsigned char* wire) {
    std::uint32_t digest = 0;
    for (std::size_t i = 0; i < kSize; ++i) {
        // Widened before the shift: a byte of 0x80 or more, promoted to int, would overflow when
        // shifted by 24.
        digest |= static_cast<std::uint32_t>(wire[i]) << (8 * i);
    }
    return digest;
}

}  // namespace iscsilib::pdu
