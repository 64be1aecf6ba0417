/*
 * Keeps chunks sparsely in a map: loading returns a copy and adds no entry for a missing number,
 * storing replaces the whole chunk.
 */
#include "ChunkStore.h"

#include <stdexcept>

std::vector<char> CChunkStore::Load(std::uint64_t number) const {
    const auto found = m_Chunks.find(number);
    return found == m_Chunks.end() ? std::vector<char>(kChunkSize) : found->second;
}

void CChunkStore::Store(std::uint64_t number, std::vector<char> bytes) {
    if (bytes.size() != kChunkSize) {
        throw std::invalid_argument("a chunk holds exactly kChunkSize bytes");
    }
    m_Chunks[number] = std::move(bytes);
}
