/*
 * Puts faults into the file calls of a test program: it defines pread, pwrite, fallocate and
 * fdatasync itself and passes them on to the kernel by raw system call. While a CFileFaults object
 * is armed, calls on its file first go through the shared state, which can interrupt, shorten or
 * fail them and counts what happened. IsArmed has to come first, since it takes the mutex that the
 * other accesses to that state rely on.
 */
#include "devices/FileFaults.h"

#include <algorithm>
#include <atomic>
#include <fcntl.h>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace iscsilib::fakes {
namespace {

// Device and inode identify the file, so the faults apply through whichever descriptor or path it
// was opened.
struct SArmed {
    dev_t device = 0;
    ino_t inode = 0;
    SFileFaults faults;
    SFileCalls calls;
};

std::atomic<bool> g_Armed{false};  // checked first, so that unarmed calls cost nothing more
std::mutex g_Mutex;
SArmed g_State;  // guarded by g_Mutex

// True when fd is the armed file (and then holds g_Mutex in lock).
bool IsArmed(int fd, std::unique_lock<std::mutex>& lock) {
    if (!g_Armed.load()) {
        return false;
    }
    struct stat info {};
    if (::syscall(SYS_fstat, fd, &info) != 0) {
        return false;
    }
    lock = std::unique_lock<std::mutex>(g_Mutex);
    // The flag is read again under the mutex, as the faults may have been disarmed since the first
    // look.
    return g_Armed.load() && info.st_dev == g_State.device && info.st_ino == g_State.inode;
}

// The faults of one pread or pwrite: the count it may move, or false with errno set.
bool Transfer(bool write, std::uint64_t offset, std::size_t& count) {
    SFileFaults& faults = g_State.faults;
    // Interruptions are used up before other faults apply, and each fails the call with no bytes
    // moved.
    if (faults.interruptions > 0) {
        --faults.interruptions;
        ++g_State.calls.interrupted;
        errno = EINTR;
        return false;
    }
    std::size_t allowed = count;
    if (faults.maxBytes != 0) {
        allowed = std::min(allowed, faults.maxBytes);
    }
    // UINT64_MAX means no failing position. With one at 6000, a write of 4096 bytes at 4096 is
    // first cut to 1904 bytes; the next one, starting at 6000, fails.
    if (write && faults.failWriteAt != UINT64_MAX && offset + allowed > faults.failWriteAt) {
        if (offset >= faults.failWriteAt) {
            // The failure happens once; a retry at the same place goes through.
            faults.failWriteAt = UINT64_MAX;
            ++g_State.calls.failedWrites;
            // With no errno given, the failure is a write that reports 0 bytes.
            if (faults.writeErrno == 0) {
                count = 0;
                return true;
            }
            errno = faults.writeErrno;
            return false;
        }
        allowed = static_cast<std::size_t>(faults.failWriteAt - offset);
    }
    if (allowed < count) {
        ++g_State.calls.shortened;
        count = allowed;
    }
    return true;
}

}  // namespace

CFileFaults::CFileFaults(const std::string& path, const SFileFaults& faults) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        throw std::runtime_error("no file " + path + " to arm faults for");
    }
    std::lock_guard<std::mutex> lock(g_Mutex);
    // There is one state for the whole process, so arming again replaces the previous file, faults
    // and counts.
    g_State = SArmed{info.st_dev, info.st_ino, faults, SFileCalls{}};
    g_Armed = true;
}

CFileFaults::~CFileFaults() {
    std::lock_guard<std::mutex> lock(g_Mutex);
    g_Armed = false;
}

SFileCalls CFileFaults::Calls() const {
    std::lock_guard<std::mutex> lock(g_Mutex);
    return g_State.calls;
}

}  // namespace iscsilib::fakes

using iscsilib::fakes::g_State;
using iscsilib::fakes::IsArmed;
using iscsilib::fakes::Transfer;

extern "C" {

ssize_t pread(int fd, void* buffer, size_t count, off_t offset) {
    std::unique_lock<std::mutex> lock;
    if (IsArmed(fd, lock)) {
        if (!Transfer(false, static_cast<std::uint64_t>(offset), count)) {
            return -1;
        }
        // Released before the real call, so transfers on the armed file are not serialized.
        lock.unlock();
    }
    return ::syscall(SYS_pread64, fd, buffer, count, offset);
}

ssize_t pwrite(int fd, const void* buffer, size_t count, off_t offset) {
    std::unique_lock<std::mutex> lock;
    if (IsArmed(fd, lock)) {
        if (!Transfer(true, static_cast<std::uint64_t>(offset), count)) {
            return -1;
        }
        lock.unlock();
        // Returns the 0 chosen by Transfer without asking the kernel.
        if (count == 0) {
            return 0;
        }
    }
    return ::syscall(SYS_pwrite64, fd, buffer, count, offset);
}

int fallocate(int fd, int mode, off_t offset, off_t length) {
    std::unique_lock<std::mutex> lock;
    if (IsArmed(fd, lock) && (mode & FALLOC_FL_PUNCH_HOLE) != 0) {
        ++g_State.calls.punches;
        if (g_State.faults.punchErrno != 0) {
            errno = g_State.faults.punchErrno;
            return -1;
        }
    }
    // The mutex can be held here for another file too, since IsArmed locks before it compares.
    if (lock.owns_lock()) {
        lock.unlock();
    }
    return static_cast<int>(::syscall(SYS_fallocate, fd, mode, offset, length));
}

int fdatasync(int fd) {
    std::unique_lock<std::mutex> lock;
    if (IsArmed(fd, lock)) {
        // Counted before the fault is applied, so failed syncs are included.
        ++g_State.calls.syncs;
        if (g_State.faults.syncErrno != 0) {
            errno = g_State.faults.syncErrno;
            return -1;
        }
        lock.unlock();
    }
    return static_cast<int>(::syscall(SYS_fdatasync, fd));
}

}  // extern "C"
