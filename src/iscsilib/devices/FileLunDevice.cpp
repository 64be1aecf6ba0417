/*
 * Serves a logical unit from a regular file or block device through blocking positional system
 * calls on one descriptor. The constructor opens it, works out the size and whether holes can be
 * punched, and throws unless all of that succeeds. Transfers are checked against the cached
 * m_Size, not the file's present size; Resize and Refresh are what bring that cache up to date.
 * Reads and writes loop until the whole count is moved or an exception leaves. Unmapping punches a
 * hole and falls back to writing zeros through the ordinary write path.
 */
#include "iscsilib/FileLunDevice.h"

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>
#include <vector>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::devices {
namespace {

// Thread-safe text of an errno value (strerror may share one buffer between threads).
std::string ErrnoText(int error) {
    return std::error_code(error, std::generic_category()).message();
}

// The most one read or write system call is asked to move; the kernel moves at most about
// 2 GiB per call anyway, and the loops go on from where it stopped.
constexpr std::uint64_t kMaxChunk = 1ULL << 30;

}  // namespace

CFileLunDevice::CFileLunDevice(const std::string& path, int blockSize, EOpen mode)
    : m_Path(path), m_BlockSize(blockSize) {
    if (blockSize <= 0) {
        throw exc::CRuntimeExc("Invalid block size [%1] for logical unit file [%2].", blockSize,
                               path);
    }
    // With O_DSYNC a write returns only once its data is on stable storage, which is what lets
    // GetCapabilities report no volatile cache.
    const int access = mode == EOpen::ReadOnly ? O_RDONLY : O_RDWR | O_DSYNC;
    m_Fd = ::open(path.c_str(), access | O_CLOEXEC);
    if (m_Fd < 0) {
        throw exc::CRuntimeExc("Unable to open logical unit file [%1]: [%2].", path,
                               ErrnoText(errno));
    }
    // The destructor does not run for an object whose constructor throws, so the descriptor has to
    // be closed here before the exception goes on.
    try {
        struct stat info {};
        if (::fstat(m_Fd, &info) != 0) {
            throw exc::CRuntimeExc("Unable to query logical unit file [%1]: [%2].", path,
                                   ErrnoText(errno));
        }
        // The device (major:minor) of a block device names it; a file is its inode.
        m_StorageKey =
            S_ISBLK(info.st_mode)
                ? util::str_format("blockdev:%1", {util::str(info.st_rdev)})
                : util::str_format("file:%1:%2", {util::str(info.st_dev), util::str(info.st_ino)});
        if (S_ISBLK(info.st_mode)) {
            m_CanUnmap = true;
            std::uint64_t bytes = 0;
            if (::ioctl(m_Fd, BLKGETSIZE64, &bytes) != 0) {
                throw exc::CRuntimeExc("Unable to query the size of block device [%1]: [%2].", path,
                                       ErrnoText(errno));
            }
            m_Size = bytes;
        } else if (S_ISREG(info.st_mode)) {
            // Set before the probe below, which punches one block starting at this offset. With
            // 512-byte blocks and a file of 4096 bytes it covers bytes 4096 to 4607, and the size
            // stays 4096.
            m_Size = static_cast<std::uint64_t>(info.st_size);
            // A hole punched past the end changes nothing, and fails only where the file
            // system cannot punch holes at all.
            m_CanUnmap = ::fallocate(m_Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                                     static_cast<off_t>(m_Size.load()), blockSize) == 0;
        } else {
            throw exc::CRuntimeExc(
                "Logical unit file [%1] is neither a regular file nor a block device.", path);
        }
        // At least one whole block must fit, but the size need not be a multiple of the block
        // size: 1000 bytes with 512-byte blocks are accepted, and m_Size stays 1000.
        if (m_Size < static_cast<std::uint64_t>(blockSize)) {
            throw exc::CRuntimeExc(util::str_format(
                "Logical unit file [%1] of [%2] bytes is smaller than one block of [%3] bytes.",
                {path, util::str(m_Size.load()), util::str(blockSize)}));
        }
    } catch (...) {
        ::close(m_Fd);
        throw;
    }
}

// The asynchronous device also issues transfers on this descriptor; it shares ownership of this
// object, so the descriptor stays open until that device is done with it.
CFileLunDevice::~CFileLunDevice() {
    ::close(m_Fd);
}

// Asks the kernel afresh and leaves m_Size alone; the callers decide whether to store the result.
// Block devices need the ioctl because fstat gives no usable st_size for them.
std::uint64_t CFileLunDevice::QuerySize() const {
    struct stat info {};
    if (::fstat(m_Fd, &info) != 0) {
        throw exc::CRuntimeExc("Unable to query logical unit file [%1]: [%2].", m_Path,
                               ErrnoText(errno));
    }
    if (S_ISBLK(info.st_mode)) {
        std::uint64_t bytes = 0;
        if (::ioctl(m_Fd, BLKGETSIZE64, &bytes) != 0) {
            throw exc::CRuntimeExc("Unable to query the size of block device [%1]: [%2].", m_Path,
                                   ErrnoText(errno));
        }
        return bytes;
    }
    return static_cast<std::uint64_t>(info.st_size);
}

// Changes the length of a regular file, but for a block device only reads the size again. There,
// size must be 0 or equal the present size; for a regular file 0 is refused.
void CFileLunDevice::Resize(std::uint64_t size) {
    const auto blockSize = static_cast<std::uint64_t>(m_BlockSize);
    struct stat info {};
    if (::fstat(m_Fd, &info) != 0) {
        throw exc::CRuntimeExc("Unable to query logical unit file [%1]: [%2].", m_Path,
                               ErrnoText(errno));
    }
    if (S_ISBLK(info.st_mode)) {
        const std::uint64_t now = QuerySize();
        if (size != 0 && size != now) {
            throw exc::CRuntimeExc(util::str_format(
                "Block device [%1] is [%2] bytes: it is resized outside, then read again.",
                {m_Path, util::str(now)}));
        }
        m_Size.store(now);
        return;
    }
    // With 512-byte blocks 4096 passes, while 1000 leaves a remainder of 488 and is refused before
    // the file is touched.
    if (size == 0 || size % blockSize != 0) {
        throw exc::CRuntimeExc(util::str_format(
            "Logical unit file [%1]: the size [%2] must be a positive multiple of the block "
            "size [%3].",
            {m_Path, util::str(size), util::str(blockSize)}));
    }
    if (::ftruncate(m_Fd, static_cast<off_t>(size)) != 0) {
        throw exc::CRuntimeExc(util::str_format("Unable to resize logical unit file [%1]: [%2].",
                                                {m_Path, ErrnoText(errno)}));
    }
    // Stored only after ftruncate has succeeded, so a failed resize keeps the old limit. While a
    // file shrinks, a read checked against the old size can meet the new end; Read then throws.
    m_Size.store(size);
}

// Picks up a size changed from outside without altering the file. If the query fails or less than
// one block is left, it throws and the previous size stays in force.
void CFileLunDevice::Refresh() {
    const std::uint64_t size = QuerySize();
    if (size < static_cast<std::uint64_t>(m_BlockSize)) {
        throw exc::CRuntimeExc(util::str_format(
            "Logical unit file [%1] of [%2] bytes is smaller than one block of [%3] bytes.",
            {m_Path, util::str(size), util::str(m_BlockSize)}));
    }
    m_Size.store(size);
}

target::SLunCapabilities CFileLunDevice::GetCapabilities() {
    target::SLunCapabilities capabilities;
    capabilities.volatileCache = false;
    capabilities.canUnmap = m_CanUnmap;
    capabilities.mayBlock = true;
    capabilities.storageKey = m_StorageKey;
    return capabilities;
}

// Compares count with the room left instead of adding offset and count, whose sum could wrap
// around. For a size of 4096, offset 3584 leaves 512 bytes, so a count of 1024 throws; offset 4096
// with count 0 passes.
void CFileLunDevice::CheckRange(std::uint64_t offset, std::uint64_t count) const {
    const std::uint64_t size = m_Size.load();
    if (offset > size || count > size - offset) {
        throw target::CScsiExc(target::CScsiExc::LbaOutOfRange,
                               "[%1] bytes from byte [%2] on lie beyond the end of the logical "
                               "unit file.",
                               util::str(count), util::str(offset));
    }
}

void CFileLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    // A call may return fewer bytes than asked, so done advances by what arrived and the next call
    // starts there. A count of 0 makes no system call.
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t chunk = std::min(count - done, kMaxChunk);
        const ssize_t n = ::pread(m_Fd, buffer + done, static_cast<std::size_t>(chunk),
                                  static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n < 0) {
            throw exc::CRuntimeExc(util::str_format(
                "Failed to read [%1] bytes at byte [%2] of logical unit file [%3]: [%4].",
                {util::str(chunk), util::str(offset + done), m_Path, ErrnoText(errno)}));
        }
        if (n == 0) {
            // The file has shrunk since it was opened: refuse rather than invent zeros.
            throw exc::CRuntimeExc(util::str_format(
                "Logical unit file [%1] ends at byte [%2], before the [%3] bytes asked for.",
                {m_Path, util::str(offset + done), util::str(count)}));
        }
        done += static_cast<std::uint64_t>(n);
    }
}

// Not atomic: when a later call fails, the bytes written by earlier ones stay in the file.
void CFileLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t chunk = std::min(count - done, kMaxChunk);
        const ssize_t n = ::pwrite(m_Fd, buffer + done, static_cast<std::size_t>(chunk),
                                   static_cast<off_t>(offset + done));
        if (n < 0 && errno == EINTR) {
            continue;
        }
        // A result of 0 sets no errno and would repeat forever, so it is reported as a full
        // device.
        if (n <= 0) {
            const int error = n < 0 ? errno : ENOSPC;  // nothing written: no progress possible
            throw exc::CRuntimeExc(util::str_format(
                "Failed to write [%1] bytes at byte [%2] of logical unit file [%3]: [%4].",
                {util::str(chunk), util::str(offset + done), m_Path, ErrnoText(error)}));
        }
        done += static_cast<std::uint64_t>(n);
    }
}

void CFileLunDevice::Unmap(std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    // fallocate rejects a length of 0, whereas an empty unmap counts as done.
    if (count == 0) {
        return;
    }
    if (!m_CanUnmap) {
        throw exc::CRuntimeExc(
            "Logical unit file [%1] cannot unmap: its file system punches no holes.", m_Path);
    }
    int rc = 0;
    // An interrupted punch starts over with the whole range, which is harmless because punching a
    // hole twice gives the same zeros.
    do {
        rc = ::fallocate(m_Fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE,
                         static_cast<off_t>(offset), static_cast<off_t>(count));
    } while (rc != 0 && errno == EINTR);
    if (rc != 0 && errno == EOPNOTSUPP) {
        // A block device that cannot discard: the range must still read as zeros.
        WriteZeros(offset, count);
        return;
    }
    // The fdatasync runs only after a successful punch and makes the hole stable before returning,
    // in keeping with the absence of a volatile cache. Whichever call failed, errno is its own.
    if (rc != 0 || ::fdatasync(m_Fd) != 0) {
        throw exc::CRuntimeExc(util::str_format(
            "Failed to unmap [%1] bytes at byte [%2] of logical unit file [%3]: [%4].",
            {util::str(count), util::str(offset), m_Path, ErrnoText(errno)}));
    }
}

// Zeros go out in pieces of at most 1 MiB, which bounds the buffer whatever the range: 2.5 MiB
// takes two full pieces and one of half a MiB. Each piece passes through Write, which checks its
// range and makes it stable, so the fallback in Unmap needs no fdatasync.
void CFileLunDevice::WriteZeros(std::uint64_t offset, std::uint64_t count) {
    const std::vector<char> zeros(
        static_cast<std::size_t>(std::min<std::uint64_t>(count, 1 << 20)));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, zeros.size());
        Write(zeros.data(), offset + done, n);
        done += n;
    }
}

}  // namespace iscsilib::devices
