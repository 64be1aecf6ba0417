// CChunkStore: stands for a host's own storage, which knows nothing of iSCSI: fixed-size
// chunks addressed by number, as an object store or a database table might keep them; these
// live in memory. Like many such stores it is not safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <vector>

class CChunkStore {
public:
    static constexpr std::size_t kChunkSize = 64 * 1024;

    // The chunk's kChunkSize bytes; zeros for a chunk never stored.
    std::vector<char> Load(std::uint64_t number) const;
    // bytes must hold kChunkSize bytes.
    void Store(std::uint64_t number, std::vector<char> bytes);

private:
    std::map<std::uint64_t, std::vector<char>> m_Chunks;
};
