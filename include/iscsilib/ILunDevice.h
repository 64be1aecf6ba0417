// ILunDevice: a logical unit of the host's. The library reads and writes bytes at an offset
// and asks for the size and the block size; it never creates or destroys units.
//
// Calls come from the server's worker threads with no library lock held: the SCSI commands of
// one session, and those of different sessions, run concurrently, also on the same unit (an
// ORDERED command runs alone within its session). Implementations must therefore be safe for
// concurrent use.
// Failures are reported by throwing: a CScsiExc reaches the initiator as its sense data, any
// other std::exception becomes a hardware-error CHECK CONDITION.
#pragma once

#include <cstdint>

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
};

}  // namespace iscsilib::target
