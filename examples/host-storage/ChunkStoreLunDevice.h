// CChunkStoreLunDevice: a logical unit that forwards to the host's CChunkStore. The library
// asks for byte ranges in whole blocks, which need not match the store's chunks, so a range is
// cut at chunk boundaries and a write that covers part of a chunk loads, patches and stores
// it. Worker threads call the unit concurrently: one mutex serialises the store, which is not
// safe for concurrent use, and keeps every load-patch-store whole.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include <iscsilib/ILunDevice.h>

#include "ChunkStore.h"

class CChunkStoreLunDevice : public iscsilib::target::ILunDevice {
public:
    // size must be a positive multiple of blockSize; otherwise raises std::invalid_argument.
    CChunkStoreLunDevice(std::shared_ptr<CChunkStore> store, std::uint64_t size, int blockSize);

    // A range beyond the end raises CScsiExc(LbaOutOfRange), which the initiator receives as
    // its sense data; any other exception would reach it as a hardware error.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override { return m_Size; }
    int GetBlockSize() override { return m_BlockSize; }
    // The store writes through and cannot deallocate; its calls wait for the mutex, so the
    // unit says it may block (the default).
    iscsilib::target::SLunCapabilities GetCapabilities() override { return {}; }
    // Never called: no volatile cache, no unmapping.
    void Flush(std::uint64_t, std::uint64_t) override {}
    void Unmap(std::uint64_t, std::uint64_t) override {}

private:
    void CheckRange(std::uint64_t offset, std::uint64_t count) const;

    const std::shared_ptr<CChunkStore> m_Store;  // guarded by m_Mutex
    const std::uint64_t m_Size;
    const int m_BlockSize;
    std::mutex m_Mutex;
};
