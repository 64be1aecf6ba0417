// CAsyncLunAdapter: turns the SCSI device's I/O on an asynchronous unit (IAsyncLunDevice) into
// submissions. CIscsiTarget stores one in place of every asynchronous unit, so everything that
// asks a unit for its size or block size works unchanged; the SCSI device's block commands
// hand it their shared buffers, which stay referenced until the unit completes, so a unit that
// completes after the wait gave up never touches freed memory. The plain ILunDevice calls copy
// through buffers of their own for the same reason.
//
// The plain calls wait for their completion, at most the unit's CompletionTimeout, on the worker
// that runs the command; Submit waits for nothing (the event loops' READ and WRITE, through
// CScsiDevice::StartAsync). Either way the completion only records the result and hands it on,
// so the unit's own threads never wait on the library. Safe for concurrent use.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "iscsilib/Array.h"
#include "iscsilib/IAsyncLunDevice.h"
#include "iscsilib/ILunDevice.h"

namespace iscsilib::target {

class CAsyncLunAdapter final : public ILunDevice {
public:
    using Buffer = std::shared_ptr<cnt::array_t<char>>;

    explicit CAsyncLunAdapter(std::shared_ptr<IAsyncLunDevice> unit);
    CAsyncLunAdapter(const CAsyncLunAdapter&) = delete;
    CAsyncLunAdapter& operator=(const CAsyncLunAdapter&) = delete;

    const std::shared_ptr<IAsyncLunDevice>& GetUnit() const { return m_Unit; }
    // True once for each change of the unit's size since the adapter last looked (an image
    // grown in its cluster): the SCSI device then tells every nexus CAPACITY DATA HAS CHANGED.
    bool TakeSizeChange();
    SAsyncLunInfo GetInfo() const { return m_Unit->GetInfo(); }

    // ILunDevice, with Read and Write through copies. The capabilities are the unit's; a call
    // waits, so it may block.
    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override;
    int GetBlockSize() override;
    SLunCapabilities GetCapabilities() override;
    void Flush(std::uint64_t offset, std::uint64_t count) override { FlushRange(offset, count); }
    void Unmap(std::uint64_t offset, std::uint64_t count) override;

    // The SCSI device's I/O, on its own buffers. ReadInto fills the whole of buffer.
    void ReadInto(const Buffer& buffer, std::uint64_t offset);
    // Writes count bytes of data from dataOffset on at byte offset.
    void WriteFrom(const Buffer& data,
                   std::size_t dataOffset,
                   std::uint64_t offset,
                   std::uint64_t count,
                   bool forceUnitAccess);
    void FlushRange(std::uint64_t offset, std::uint64_t count);
    void WriteZeroes(std::uint64_t offset, std::uint64_t count);
    // data holds the count bytes to compare, then the count bytes to write.
    void CompareAndWrite(const Buffer& data, std::uint64_t offset, std::uint64_t count);
    // block holds one block, written over count bytes from offset on.
    void WriteSame(const Buffer& block, std::uint64_t offset, std::uint64_t count);

    // Submits through submit without waiting: done is called exactly once, with null for GOOD
    // or the error, on the thread that completes: the unit's, this one when the submission
    // fails at once, or CCompletionDeadlines' when the unit's CompletionTimeout passes first
    // (the buffers then stay with the unit until it completes). done must not block.
    void Submit(const std::function<void(CUnitCompletion)>& submit,
                std::vector<Buffer> keep,
                std::function<void(const CScsiExc*)> done);

private:
    // Submits through submit with a completion that keeps the buffers alive, and waits for it.
    // Raises the unit's CScsiExc, or LogicalUnitFailure when the timeout passes first.
    void Run(const std::function<void(CUnitCompletion)>& submit, std::vector<Buffer> keep);

    const std::shared_ptr<IAsyncLunDevice> m_Unit;
    std::atomic<std::uint64_t> m_SeenSize;
};

}  // namespace iscsilib::target
