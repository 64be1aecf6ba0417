// IAsyncLunDevice: a logical unit of the host's that starts its I/O and reports the end later,
// as librbd, io_uring or a network block store do. Beside ILunDevice: a host registers either
// kind with CIscsiTarget::AddLunDevice. The library never holds a thread while such a unit
// works: it submits an operation, goes on, and the unit's CUnitCompletion hands the result back.
//
// Submit calls come from the library's threads with no library lock held, concurrently, also
// for overlapping ranges of one unit (COMPARE AND WRITE's reservations are the library's).
// A Submit must not block for long and should not throw: it reports every failure through the
// completion (an exception it throws anyway fails the operation as LogicalUnitFailure). The
// buffers stay valid, and unchanged, until the completion is called. The library checks every
// range against GetInfo's size before it submits.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "iscsilib/UnitCompletion.h"

namespace iscsilib::target {

// What an asynchronous unit is and can do. Asked when the library needs it (every command
// that depends on it), so the answers must not change while commands run, except Size.
struct SAsyncLunInfo {
    // Bytes, a multiple of BlockSize. It may change (storage resized under the unit): every
    // nexus is then told CAPACITY DATA HAS CHANGED by its next command to the unit.
    std::uint64_t Size = 0;
    int BlockSize = 512;  // positive
    // Bytes per physical block, as SLunCapabilities::physicalBlockSize: a power-of-two
    // multiple of BlockSize that READ CAPACITY (16) and the Block Limits page report, so that
    // initiators align their I/O. 0: BlockSize.
    unsigned int PhysicalBlockSize = 0;
    // Written data may sit in a volatile cache until SubmitFlush: the caching mode page says
    // WCE 1 and writes with FUA are flushed. False for units whose writes are stable on GOOD.
    bool VolatileCache = false;
    // SubmitUnmap deallocates, and the range reads back as zeros afterwards (thin provisioning).
    bool CanUnmap = false;
    // SubmitCompareAndWrite is atomic against every writer of the storage, other hosts
    // included; otherwise the library compares and writes itself under its own reservation.
    bool AtomicCompareAndWrite = false;
    // The most bytes SubmitCompareAndWrite takes (0: as many as the library allows); the
    // Block Limits page reports it, and larger commands are refused before they reach the unit.
    std::uint32_t MaxCompareAndWriteBytes = 0;
    // SubmitWriteSame writes the block natively; otherwise the library writes the copies.
    bool WriteSame = false;
    // Every submission completes within this time; a LOGICAL UNIT RESET, and a command's
    // abort, wait at most this long for the unit's completions before they are answered.
    std::chrono::milliseconds CompletionTimeout{30000};
    // Names the storage behind the unit: two units with the same non-empty id (two objects
    // over one image) share COMPARE AND WRITE's reservations. Empty: the unit object alone.
    std::string StorageId;
};

class IAsyncLunDevice {
public:
    // Out of line, in the library beside CUnitCompletion: the interface's virtual table and
    // type information are emitted there once.
    virtual ~IAsyncLunDevice();

    virtual SAsyncLunInfo GetInfo() = 0;

    // Fills exactly count bytes of buffer from byte offset on.
    virtual void SubmitRead(char* buffer,
                            std::uint64_t offset,
                            std::uint64_t count,
                            CUnitCompletion done) = 0;
    // Stores count bytes at byte offset; with forceUnitAccess they are on stable storage, not
    // only in a volatile cache, when the completion reports GOOD.
    virtual void SubmitWrite(const char* buffer,
                             std::uint64_t offset,
                             std::uint64_t count,
                             bool forceUnitAccess,
                             CUnitCompletion done) = 0;
    // Puts count bytes from byte offset (or everything) on stable storage.
    virtual void SubmitFlush(std::uint64_t offset, std::uint64_t count, CUnitCompletion done) = 0;
    // Deallocates the range (only asked when GetInfo says CanUnmap); it reads as zeros after.
    virtual void SubmitUnmap(std::uint64_t offset, std::uint64_t count, CUnitCompletion done) = 0;
    // Makes the range read as zeros, deallocating where the unit likes.
    virtual void SubmitWriteZeroes(std::uint64_t offset,
                                   std::uint64_t count,
                                   CUnitCompletion done) = 0;
    // Atomically: if the count bytes from offset on equal compare, stores data over them;
    // otherwise changes nothing and fails with CScsiExc(Miscompare) whose INFORMATION is the
    // offset of the first byte that differed. Only asked when AtomicCompareAndWrite.
    virtual void SubmitCompareAndWrite(const char* compare,
                                       const char* data,
                                       std::uint64_t offset,
                                       std::uint64_t count,
                                       CUnitCompletion done) = 0;
    // Stores the one block at block over every block of the range. Only asked when WriteSame.
    virtual void SubmitWriteSame(const char* block,
                                 std::uint64_t offset,
                                 std::uint64_t count,
                                 CUnitCompletion done) = 0;
};

}  // namespace iscsilib::target
