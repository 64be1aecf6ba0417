// SLunCapabilities: what a logical unit of the host's can do and how it may be called, as the
// unit itself answers (ILunDevice::GetCapabilities). The library asks instead of looking at the
// unit's class, so a unit that wraps another forwards the wrapped unit's answers and stays
// what it wraps. Fields added later have defaults that keep today's behaviour.
#pragma once

#include <string>

namespace iscsilib::target {

struct SLunCapabilities {
    // Written data may sit in a volatile cache: SYNCHRONIZE CACHE and FUA writes call Flush,
    // and the caching mode page reports the write cache enabled. False: every Write is on
    // stable storage when it returns, and Flush is never called.
    bool volatileCache = false;
    // Unmap works now (a file system may lack hole punching): UNMAP and WRITE SAME with the
    // UNMAP bit deallocate, and the provisioning pages say so. False: the unit is fully
    // provisioned and Unmap is never called.
    bool canUnmap = false;
    // A call may wait (a disk, the network, a lock another thread holds for long). Such units
    // are called on the server's worker pool. False: every call returns promptly without
    // waiting, so the library may call the unit on a thread that also serves connections.
    bool mayBlock = true;
    // Names the storage behind the unit. Units reporting the same non-empty key are the same
    // storage (one file through two objects): COMPARE AND WRITE's range lock is shared between
    // them. Empty: the object is its own storage.
    std::string storageKey;
    // Bytes per physical block: a power-of-two multiple of the logical block size (512-byte
    // logical blocks on 4 KiB sectors: 4096), which READ CAPACITY (16) and the Block Limits
    // page report so that initiators align their I/O. 0: the logical block size.
    unsigned int physicalBlockSize = 0;
};

}  // namespace iscsilib::target
