// ILunDevice: a logical unit of the host's. The library reads and writes bytes at an offset,
// asks for the size, the block size and what the unit can do (GetCapabilities), and flushes
// and unmaps where the unit says it can; it never creates or destroys units.
//
// Calls come with no library lock held, for several commands at once: the SCSI commands of one
// session, and those of different sessions, run concurrently, also on the same unit (an
// ORDERED command runs alone within its session). Implementations must therefore be safe for
// concurrent use. A unit whose capabilities say it may block is called on the server's worker
// threads; one that says it never blocks may be called on the threads that serve connections.
// Failures are reported by throwing: a CScsiExc reaches the initiator as its sense data, any
// other exception, of whatever type, becomes a hardware-error CHECK CONDITION.
#pragma once

#include <cstdint>

#include "iscsilib/LunCapabilities.h"

namespace iscsilib::target {

class ILunDevice {
public:
    virtual ~ILunDevice() = default;

    // Fills exactly count bytes of buffer with the unit's contents from byte offset on; the
    // buffer is not cleared before, so every byte must be written or the call must throw. A
    // transfer of zero blocks calls it with a null buffer and count 0.
    virtual void Read(char* buffer, std::uint64_t offset, std::uint64_t count) = 0;
    // Stores exactly count bytes of buffer at byte offset; the same rules apply.
    virtual void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) = 0;
    // Size of the unit in bytes. It may change while commands run only when the host then
    // calls CIscsiTarget::NoteResized, which tells the initiators.
    virtual unsigned long GetSize() = 0;
    // Logical block size in bytes: positive and the same on every call.
    virtual int GetBlockSize() = 0;
    // What the unit can do; asked for the commands that depend on it, so the answer must not
    // change while commands run.
    virtual SLunCapabilities GetCapabilities() = 0;
    // Puts count bytes from byte offset on stable storage before it returns. Called only when
    // the capabilities report a volatile cache.
    virtual void Flush(std::uint64_t offset, std::uint64_t count) = 0;
    // Deallocates count bytes from byte offset on; afterwards the range reads as zeros. The
    // range lies within the unit and may be as large as the whole unit: the call must not
    // allocate memory in proportion to it. Called only when the capabilities say canUnmap.
    virtual void Unmap(std::uint64_t offset, std::uint64_t count) = 0;
};

}  // namespace iscsilib::target
