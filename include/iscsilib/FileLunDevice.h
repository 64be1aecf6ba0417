// CFileLunDevice: a logical unit over an existing regular file or block device of the host.
// Every write is on stable storage when it returns (the file is opened with O_DSYNC), as the
// caching mode page, with its write cache disabled, tells initiators. Unmapped ranges become
// holes in the file where its file system can punch them. Its calls wait for the disk, so it
// runs on the server's worker threads; safe for concurrent calls. Two objects over one file
// (or one block device) report the same storage key.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

#include "iscsilib/ILunDevice.h"

namespace iscsilib::devices {

class CFileLunDevice : public target::ILunDevice {
public:
    // ReadOnly opens the file for reading only, for a unit added as read-only (a Write then
    // fails with the system's error).
    enum class EOpen { ReadWrite, ReadOnly };

    // Opens path; the unit's size is the file's size (the device's for a block device), which
    // must hold at least one block. Failures raise exc::CRuntimeExc naming the path.
    explicit CFileLunDevice(const std::string& path,
                            int blockSize = 512,
                            EOpen mode = EOpen::ReadWrite);
    CFileLunDevice(const CFileLunDevice&) = delete;
    CFileLunDevice& operator=(const CFileLunDevice&) = delete;
    ~CFileLunDevice() override;

    // A range beyond the end raises CScsiExc(LbaOutOfRange); a failed system call raises
    // exc::CRuntimeExc with the path and the system's error text.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override { return m_Size.load(); }
    int GetBlockSize() override { return m_BlockSize; }

    // No volatile cache (O_DSYNC); may block. A regular file can unmap when its file system
    // punches holes (asked once, at opening); a block device always, writing zeros where the
    // device cannot discard. The storage key names the file by device and inode.
    target::SLunCapabilities GetCapabilities() override;
    // Nothing to do: every write is on stable storage when it returns.
    void Flush(std::uint64_t, std::uint64_t) override {}
    // Punches a hole over the range (the file keeps its size) and puts the change on stable
    // storage; a range beyond the end raises CScsiExc(LbaOutOfRange).
    void Unmap(std::uint64_t offset, std::uint64_t count) override;

    // A regular file is cut or extended (with a hole) to size bytes, a positive multiple of the
    // block size; a block device cannot be resized here: its size is read again instead (after
    // it was changed outside), and size must then be 0 or that size. Commands may run
    // meanwhile; the host then tells the initiators (CIscsiTarget::NoteResized). Failures raise
    // exc::CRuntimeExc naming the path.
    void Resize(std::uint64_t size);
    // The size of the file or device as it is now, read again after a change made outside.
    void Refresh();

    const std::string& GetPath() const { return m_Path; }
    // The open descriptor, for CAsyncFileLunDevice; it lives as long as this object.
    int GetFd() const { return m_Fd; }

private:
    void CheckRange(std::uint64_t offset, std::uint64_t count) const;
    void WriteZeros(std::uint64_t offset, std::uint64_t count);

    const std::string m_Path;
    const int m_BlockSize;
    int m_Fd = -1;
    std::uint64_t QuerySize() const;  // of the file or block device, as it is now

    std::atomic<std::uint64_t> m_Size{0};  // read when opened, resized or refreshed
    bool m_CanUnmap = false;               // fixed when the file is opened
    std::string m_StorageKey;              // fixed when the file is opened
};

}  // namespace iscsilib::devices
