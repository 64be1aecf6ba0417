// Faults in the system calls a file unit makes, for the tests of its error paths. The test
// executable defines pread, pwrite, fallocate and fdatasync itself (FileFaults.cpp); every
// caller in it, the library included, reaches those before the C library's. They make the
// system call directly and change its outcome only for the file a CFileFaults object names,
// while it lives: short transfers, interruptions, a failing write, a refused hole punch, a
// failing sync. Any thread.
#pragma once

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <string>

namespace iscsilib::fakes {

struct SFileFaults {
    std::size_t maxBytes = 0;  // each pread and pwrite moves at most this many bytes; 0: all
    int interruptions = 0;     // so many pread and pwrite calls fail with EINTR first
    // The first pwrite that reaches this byte writes up to it, and the next one fails with
    // writeErrno; writeErrno 0 makes that one write nothing and return 0. Once only.
    std::uint64_t failWriteAt = UINT64_MAX;
    int writeErrno = ENOSPC;
    int punchErrno = 0;  // every hole punch fails with this error; 0: none does
    int syncErrno = 0;   // every fdatasync fails with this error; 0: none does
};

// What the faulty calls saw, for the test to check that its faults were met.
struct SFileCalls {
    int shortened = 0;    // transfers cut by maxBytes or failWriteAt
    int interrupted = 0;  // calls failed with EINTR
    int failedWrites = 0;
    int punches = 0;  // hole punches asked for, refused or not
    int syncs = 0;    // fdatasync calls, failed or not
};

class CFileFaults {
public:
    CFileFaults(const std::string& path, const SFileFaults& faults);
    ~CFileFaults();
    CFileFaults(const CFileFaults&) = delete;
    CFileFaults& operator=(const CFileFaults&) = delete;

    SFileCalls Calls() const;
};

}  // namespace iscsilib::fakes
