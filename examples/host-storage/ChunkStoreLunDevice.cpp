/*
 * Turns byte ranges of the unit into loads and stores of whole chunks. Reads and writes check the
 * range first, then take the mutex and walk it one chunk at a time until count reaches zero. The
 * lock is held for the whole call, so no other call on this unit sees a write half done.
 */
#include "ChunkStoreLunDevice.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <iscsilib/ScsiExc.h>

namespace {

constexpr std::uint64_t kChunk = CChunkStore::kChunkSize;

}  // namespace

CChunkStoreLunDevice::CChunkStoreLunDevice(std::shared_ptr<CChunkStore> store,
                                           std::uint64_t size,
                                           int blockSize)
    : m_Store(std::move(store)), m_Size(size), m_BlockSize(blockSize) {
    if (blockSize <= 0 || size == 0 || size % static_cast<std::uint64_t>(blockSize) != 0) {
        throw std::invalid_argument("the size must be a positive multiple of the block size");
    }
}

void CChunkStoreLunDevice::CheckRange(std::uint64_t offset, std::uint64_t count) const {
    // Testing offset first keeps the subtraction from wrapping, and offset + count, which could
    // overflow, is not formed. An empty range at the very end passes.
    if (offset > m_Size || count > m_Size - offset) {
        throw iscsilib::target::CScsiExc(iscsilib::target::CScsiExc::LbaOutOfRange,
                                         std::to_string(count) + " bytes from byte " +
                                             std::to_string(offset) + " lie beyond the unit.");
    }
}

void CChunkStoreLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    std::lock_guard<std::mutex> lock(m_Mutex);
    while (count > 0) {
        const std::uint64_t within = offset % kChunk;
        // For offset 65000 and count 1000 the first piece is 536 bytes of chunk 0, the second 464
        // bytes from the start of chunk 1.
        const std::uint64_t piece = std::min(count, kChunk - within);
        const std::vector<char> chunk = m_Store->Load(offset / kChunk);
        std::memcpy(buffer, chunk.data() + within, piece);
        buffer += piece;
        offset += piece;
        count -= piece;
    }
}

void CChunkStoreLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    std::lock_guard<std::mutex> lock(m_Mutex);
    while (count > 0) {
        const std::uint64_t within = offset % kChunk;
        const std::uint64_t piece = std::min(count, kChunk - within);
        // A whole chunk is replaced; part of one is patched into what the store holds.
        std::vector<char> chunk =
            piece == kChunk ? std::vector<char>(kChunk) : m_Store->Load(offset / kChunk);
        // A piece of kChunk bytes implies within is 0, so the fresh zeros are overwritten
        // completely.
        std::memcpy(chunk.data() + within, buffer, piece);
        m_Store->Store(offset / kChunk, std::move(chunk));
        buffer += piece;
        offset += piece;
        count -= piece;
    }
}
