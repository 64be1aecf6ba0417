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

CRamLunDevice::CRamLunDevice(std::uint64_t size, int blockSize)
    : m_Size(size), m_BlockSize(blockSize) {
    if (blockSize <= 0 || size == 0 || size % static_cast<std::uint64_t>(blockSize) != 0) {
        throw exc::CRuntimeExc(
            util::str_format("RAM logical unit of [%1] bytes: the size must be a positive "
                             "multiple of the block size [%2].",
                             {util::str(size), util::str(blockSize)}));
    }
    // Anonymous pages read as zeros and are backed by memory only once written; without a
    // swap reservation a unit larger than free memory can still be created. An inaccessible
    // page on either side keeps the mapping apart from its neighbours, so the system reports
    // its resident size on its own.
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (static_cast<std::size_t>(size) + page - 1) / page * page;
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
    m_Memory = static_cast<char*>(memory) + page;
}

CRamLunDevice::~CRamLunDevice() {
    const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    const std::size_t length = (static_cast<std::size_t>(m_Size) + page - 1) / page * page;
    munmap(m_Memory - page, length + 2 * page);
}

void CRamLunDevice::CheckRange(std::uint64_t offset, std::uint64_t count) const {
    if (offset > m_Size || count > m_Size - offset) {
        throw target::CScsiExc(
            target::CScsiExc::LbaOutOfRange,
            "[%1] bytes from byte [%2] on lie beyond the end of the RAM logical unit.",
            util::str(count), util::str(offset));
    }
}

void CRamLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    if (count != 0) {
        std::shared_lock<std::shared_mutex> lock(m_Mutex);
        std::memcpy(buffer, m_Memory + offset, static_cast<std::size_t>(count));
    }
}

void CRamLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    if (count != 0) {
        std::unique_lock<std::shared_mutex> lock(m_Mutex);
        std::memcpy(m_Memory + offset, buffer, static_cast<std::size_t>(count));
    }
}

void CRamLunDevice::Unmap(std::uint64_t offset, std::uint64_t count) {
    CheckRange(offset, count);
    if (count == 0) {
        return;
    }
    const std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
    const std::uint64_t end = offset + count;
    // The mapping starts on a page boundary, so offsets within it align as addresses do.
    const std::uint64_t firstWhole = (offset + page - 1) / page * page;
    const std::uint64_t endWhole = end / page * page;
    std::unique_lock<std::shared_mutex> lock(m_Mutex);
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
    std::snprintf(start, sizeof(start), "%lx-", reinterpret_cast<unsigned long>(m_Memory));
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
