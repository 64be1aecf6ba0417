// ILunUnmap: an optional second interface of a host's logical unit that can give storage back
// (thin provisioning). A unit class that derives from it as well as from ILunDevice answers
// UNMAP and WRITE SAME with the UNMAP bit by deallocating, and says so in its provisioning
// pages; units without it are fully provisioned.
//
// Called from session threads with no library lock held, concurrently with Read and Write of
// the same unit. Failures are reported by throwing, as for ILunDevice.
#pragma once

#include <cstdint>

namespace iscsilib::target {

class ILunUnmap {
public:
    virtual ~ILunUnmap() = default;

    // Whether Unmap works on this unit now (a file system may lack hole punching); asked for
    // every command that reports or uses it, so the answer must not change while commands run.
    virtual bool CanUnmap() = 0;
    // Deallocates count bytes from byte offset on; afterwards the range reads as zeros. The
    // range lies within the unit and may be as large as the whole unit: the call must not
    // allocate memory in proportion to it.
    virtual void Unmap(std::uint64_t offset, std::uint64_t count) = 0;
};

}  // namespace iscsilib::target
