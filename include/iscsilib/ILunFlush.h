// ILunFlush: an optional second interface of a host's logical unit that keeps written data in
// a volatile cache. A unit class that derives from it as well as from ILunDevice is flushed by
// SYNCHRONIZE CACHE; units that write through need not implement it.
//
// Called from session threads with no library lock held, concurrently with Read and Write of
// the same unit. Failures are reported by throwing, as for ILunDevice.
#pragma once

#include <cstdint>

namespace iscsilib::target {

class ILunFlush {
public:
    virtual ~ILunFlush() = default;

    // Puts count bytes from byte offset on stable storage before it returns.
    virtual void Flush(std::uint64_t offset, std::uint64_t count) = 0;
};

}  // namespace iscsilib::target
