// CAsyncFileLunDevice: the file unit (CFileLunDevice) on io_uring. It keeps the file unit's
// descriptor, size and rules (writes on stable storage when they complete, holes for UNMAP)
// and starts each operation on a ring of its own instead of blocking a thread: reads, writes,
// fdatasync for SYNCHRONIZE CACHE, fallocate punch-hole for UNMAP and WRITE SAME of zeros.
//
// One ring per unit, with one thread of its own. A unit is shared by every session that uses
// its target, whatever thread serves it, so the ring belongs to the unit. Submissions come
// from any thread: they queue the operation and wake the ring's thread once (an eventfd the
// ring reads), and that thread is the only one that enters the kernel for the ring. It puts
// everything queued into the ring with one system call, which also waits for completions,
// finishes operations (or resubmits the rest of a short transfer) and hands them on; it never
// runs the library's work. The threads that serve sessions thus never run the file system's
// or the block layer's submission work, and at depth many operations go in per call.
//
// Transfers of whole 4 KiB pages go to a descriptor of the unit's own opened with O_DIRECT
// (through an aligned copy), so that writes to one file run side by side; others, and file
// systems without direct I/O, go through the page cache as the file unit does.
//
// Where the kernel refuses io_uring (too old, or turned off by the administrator) the
// constructor raises and the host serves the CFileLunDevice itself on the pool.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "iscsilib/FileLunDevice.h"
#include "iscsilib/IAsyncLunDevice.h"

struct io_uring_sqe;

namespace iscsilib::devices {

class CAsyncFileLunDevice : public target::IAsyncLunDevice {
public:
    // At most depth operations are in the kernel at once; more wait in the unit, in order.
    // Raises exc::CRuntimeExc when io_uring cannot be set up.
    explicit CAsyncFileLunDevice(std::shared_ptr<CFileLunDevice> file, unsigned depth = 128);
    CAsyncFileLunDevice(const CAsyncFileLunDevice&) = delete;
    CAsyncFileLunDevice& operator=(const CAsyncFileLunDevice&) = delete;
    // Waits for the operations in the kernel; those still waiting in the unit fail.
    ~CAsyncFileLunDevice() override;

    // Whether this kernel lets the process set up an io_uring ring at all.
    static bool IsSupported();

    target::SAsyncLunInfo GetInfo() override;
    void SubmitRead(char* buffer,
                    std::uint64_t offset,
                    std::uint64_t count,
                    target::CUnitCompletion done) override;
    void SubmitWrite(const char* buffer,
                     std::uint64_t offset,
                     std::uint64_t count,
                     bool forceUnitAccess,
                     target::CUnitCompletion done) override;
    void SubmitFlush(std::uint64_t offset,
                     std::uint64_t count,
                     target::CUnitCompletion done) override;
    void SubmitUnmap(std::uint64_t offset,
                     std::uint64_t count,
                     target::CUnitCompletion done) override;
    void SubmitWriteZeroes(std::uint64_t offset,
                           std::uint64_t count,
                           target::CUnitCompletion done) override;
    // Not atomic in a file: refused, and the library compares and writes itself.
    void SubmitCompareAndWrite(const char* compare,
                               const char* data,
                               std::uint64_t offset,
                               std::uint64_t count,
                               target::CUnitCompletion done) override;
    // Refused: the library writes the copies.
    void SubmitWriteSame(const char* block,
                         std::uint64_t offset,
                         std::uint64_t count,
                         target::CUnitCompletion done) override;

    const std::shared_ptr<CFileLunDevice>& GetFile() const { return m_File; }

private:
    struct SOperation;
    struct SRing;

    bool CheckRange(std::uint64_t offset, std::uint64_t count, target::CUnitCompletion& done);
    void Start(std::unique_ptr<SOperation> operation);
    // On the ring's thread: fills one submission entry for the operation's next step.
    void Prepare(SOperation* operation);
    io_uring_sqe* TakeEntry();
    // On the ring's thread: (re)starts the read of the wake-up eventfd.
    void ArmWake();
    void Wake();
    void Reap();
    void CloseDescriptors();
    // Hands the operation's result to its completion, on the reaping thread.
    void Finish(SOperation& operation, const std::string& failure);

    const std::shared_ptr<CFileLunDevice> m_File;
    const unsigned m_Depth;
    std::unique_ptr<SRing> m_Ring;
    int m_DirectFd = -1;               // the file with O_DIRECT, or -1 where that is refused
    std::atomic<bool> m_Direct{true};  // cleared when a direct transfer is refused
    std::mutex m_Mutex;
    std::deque<std::unique_ptr<SOperation>> m_Queue;  // for the ring's thread; by m_Mutex
    bool m_WakePending = false;  // the ring's thread has been woken for m_Queue; by m_Mutex
    bool m_Stopping = false;     // guarded by m_Mutex
    std::thread m_Reaper;
};

}  // namespace iscsilib::devices
