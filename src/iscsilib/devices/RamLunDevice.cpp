#include "iscsilib/RamLunDevice.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::devices {

namespace {

std::size_t PageSize() {
    return static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

std::size_t PagesFor(std::uint64_t size) {
    const std::size_t page = PageSize();
    return (static_cast<std::size_t>(size) + page - 1) / page * page;
}

void CheckSize(std::uint64_t size, int blockSize) {
    if (blockSize <= 0 || size == 0 || size % static_cast<std::uint64_t>(blockSize) != 0) {
        throw exc::CRuntimeExc(
            util::str_format("RAM logical unit of [%1] bytes: the size must be a positive "
                             "multiple of the block size [%2].",
                             {util::str(size), util::str(blockSize)}));
    }
}

// Anonymous pages read as zeros and are backed by memory only once written; without a swap
// reservation a unit larger than free memory can still be created. An inaccessible page on
// either side keeps the mapping apart from its neighbours, so the system reports its resident
// size on its own. Returns the first byte after the leading page.
char* Reserve(std::uint64_t size) {
    const std::size_t page = PageSize();
    const std::size_t length = PagesFor(size);
    void* memory = mmap(nullptr, length + 2 * page, PROT_NONE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED ||
        mprotect(static_cast<char*>(memory) + page, length, PROT_READ | PROT_WRITE) != 0) {
        const int error = errno;
        if (memory != MAP_FAILED) {
            munmap(memory, length + 2 * page);
        }
        throw exc::CRuntimeExc(
            util::str_format("Unable to reserve [%1] bytes for a RAM logical unit: [%2].",
                             {util::str(size), std::strerror(error)}));
    }
    return static_cast<char*>(memory) + page;
}

void Release(char* memory, std::uint64_t size) {
    munmap(memory - PageSize(), PagesFor(size) + 2 * PageSize());
}

}  // namespace

CRamLunDevice::CRamLunDevice(std::uint64_t size, int blockSize)
    : m_Size(size), m_BlockSize(blockSize) {
    CheckSize(size, blockSize);
    m_Memory = Reserve(size);
}

void CRamLunDevice::Resize(std::uint64_t size) {
    CheckSize(size, m_BlockSize);
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    const std::uint64_t old = m_Size.load();
    if (size == old) {
        return;
    }
    char* const memory = Reserve(size);
    // The pages the sizes share move to the new mapping without being copied (or touched);
    // the rest of a larger mapping reads as zeros, the rest of the old one goes.
    const std::size_t kept = PagesFor(std::min(size, old));
    void* moved = mremap(m_Memory, kept, kept, MREMAP_MAYMOVE | MREMAP_FIXED, memory);
    if (moved == MAP_FAILED) {
        const int error = errno;
        Release(memory, size);
        throw exc::CRuntimeExc(
            util::str_format("Unable to resize a RAM logical unit to [%1] bytes: [%2].",
                             {util::str(size), std::strerror(error)}));
    }
    // The last kept page may reach beyond a smaller size: those bytes must read as zeros
    // should the unit grow again.
    if (size < old) {
        std::memset(memory + size, 0, kept - static_cast<std::size_t>(size));
    }
    // What is left of the old mapping: its leading page, the pages beyond the kept ones, its
    // trailing page (the moved range is a hole in it now).
    munmap(m_Memory - PageSize(), PageSize());
    munmap(m_Memory + kept, PagesFor(old) - kept + PageSize());
    m_Memory = memory;
    m_Size.store(size);
}

CRamLunDevice::~CRamLunDevice() {
    Release(m_Memory, m_Size.load());
}

void CRamLunDevice::CheckRange(std::uint64_t offset, std::uint64_t count) const {
    const std::uint64_t size = m_Size.load();
    if (offset > size || count > size - offset) {
        throw target::CScsiExc(
            target::CScsiExc::LbaOutOfRange,
            "[%1] bytes from byte [%2] on lie beyond the end of the RAM logical unit.",
            util::str(count), util::str(offset));
    }
}

void CRamLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    std::shared_lock<std::shared_mutex> lock(m_Mutex);
    CheckRange(offset, count);
    if (count != 0) {
        std::memcpy(buffer, m_Memory + offset, static_cast<std::size_t>(count));
    }
}

void CRamLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    CheckRange(offset, count);
    if (count != 0) {
        std::memcpy(m_Memory + offset, buffer, static_cast<std::size_t>(count));
    }
}

void CRamLunDevice::Unmap(std::uint64_t offset, std::uint64_t count) {
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
    CheckRange(offset, count);
    if (count == 0) {
        return;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = offset + count;
    // The mapping starts on a page boundary, so offsets within it align as addresses do.
    const std::uint64_t firstWhole = (offset + page - 1) / page * page;
    const std::uint64_t endWhole = end / page * page;
    if (firstWhole >= endWhole) {  // within one page, or across one page boundary
        std::memset(m_Memory + offset, 0, static_cast<std::size_t>(count));
        return;
    }
    std::memset(m_Memory + offset, 0, static_cast<std::size_t>(firstWhole - offset));
    std::memset(m_Memory + endWhole, 0, static_cast<std::size_t>(end - endWhole));
    // Private anonymous pages read as zeros again once dropped. Pages the system will not drop
    // (locked ones, which are resident anyway) are zeroed instead.
    if (madvise(m_Memory + firstWhole, static_cast<std::size_t>(endWhole - firstWhole),
                MADV_DONTNEED) != 0) {
        std::memset(m_Memory + firstWhole, 0, static_cast<std::size_t>(endWhole - firstWhole));
    }
}

std::uint64_t CRamLunDevice::GetResidentBytes() {
    // The mapping's own line of the process's memory map: unlike mincore, its Rss leaves out
    // the shared zero page that reads of never written blocks map.
    char start[32];
    {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        std::snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(m_Memory));
    }
    std::ifstream maps("/proc/self/smaps");
    std::string line;
    bool found = false;
    while (std::getline(maps, line)) {
        if (!found) {
            found = line.rfind(start, 0) == 0;
        } else if (line.rfind("Rss:", 0) == 0) {
            return std::strtoull(line.c_str() + 4, nullptr, 10) * 1024;
        }
    }
    return 0;
}

}  // namespace iscsilib::devices
