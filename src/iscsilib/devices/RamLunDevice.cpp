#include "iscsilib/RamLunDevice.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <sys/mman.h>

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
    // swap reservation a unit larger than free memory can still be created.
    void* memory = mmap(nullptr, static_cast<std::size_t>(size), PROT_READ | PROT_WRITE,
                        MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (memory == MAP_FAILED) {
        throw exc::CRuntimeExc(
            util::str_format("Unable to reserve [%1] bytes for a RAM logical unit: [%2].",
                             {util::str(size), std::strerror(errno)}));
    }
    m_Memory = static_cast<char*>(memory);
}

CRamLunDevice::~CRamLunDevice() {
    munmap(m_Memory, static_cast<std::size_t>(m_Size));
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

}  // namespace iscsilib::devices
