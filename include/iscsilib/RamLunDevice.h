// CRamLunDevice: a logical unit held in memory, zero at creation and lost with the object.
// Memory is reserved lazily, so a large unit costs only the pages that have been written, and
// unmapped ranges give their pages back. Safe for concurrent calls from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <shared_mutex>

#include "iscsilib/ILunDevice.h"

namespace iscsilib::devices {

class CRamLunDevice : public target::ILunDevice {
public:
    // size must be a positive multiple of blockSize; otherwise, or when the address space
    // cannot be reserved, raises exc::CRuntimeExc.
    CRamLunDevice(std::uint64_t size, int blockSize);
    CRamLunDevice(const CRamLunDevice&) = delete;
    CRamLunDevice& operator=(const CRamLunDevice&) = delete;
    ~CRamLunDevice() override;

    // A range beyond the end raises CScsiExc(LbaOutOfRange).
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override { return m_Size.load(); }
    int GetBlockSize() override { return m_BlockSize; }

    // No volatile cache, can unmap, never blocks (a copy under a lock held only for copies), so
    // its commands run on the threads that serve connections.
    target::SLunCapabilities GetCapabilities() override {
        target::SLunCapabilities capabilities;
        capabilities.canUnmap = true;
        capabilities.mayBlock = false;
        return capabilities;
    }
    // Nothing to do: memory is the unit's only medium.
    void Flush(std::uint64_t, std::uint64_t) override {}
    // Whole pages of the range go back to the system; the bytes of partly covered pages are
    // zeroed. A range beyond the end raises CScsiExc(LbaOutOfRange).
    void Unmap(std::uint64_t offset, std::uint64_t count) override;

    // Changes the size to size bytes, a positive multiple of the block size: the blocks both
    // sizes share keep their contents, new ones read as zeros, and those beyond a smaller size
    // are given back. Commands may run meanwhile; the host then tells the initiators
    // (CIscsiTarget::NoteResized). Raises exc::CRuntimeExc as the constructor does.
    void Resize(std::uint64_t size);

    // Bytes of the unit's memory that are resident now: the pages written and not unmapped
    // since, as the system counts them.
    std::uint64_t GetResidentBytes();

private:
    // Called with m_Mutex held, in either mode.
    void CheckRange(std::uint64_t offset, std::uint64_t count) const;

    std::atomic<std::uint64_t> m_Size;  // written with m_Mutex held alone
    const int m_BlockSize;
    char* m_Memory = nullptr;  // m_Size bytes of anonymous memory; guarded by m_Mutex
    // Readers share it and a writer (or a resize) takes it alone, so a Read never sees half of
    // a Write.
    std::shared_mutex m_Mutex;
};

}  // namespace iscsilib::devices
