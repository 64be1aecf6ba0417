/*
 * Passes reads and writes to the wrapped unit and adds them to the shared counters once the call
 * has returned. The order matters: a call that throws leaves the counters untouched.
 */
#include "CountingLunDevice.h"

namespace iscsihost {

CCountingLunDevice::CCountingLunDevice(std::shared_ptr<iscsilib::target::ILunDevice> unit,
                                       std::shared_ptr<SIoCounters> counters,
                                       unsigned int physicalBlockSize)
    : m_Unit(std::move(unit)),
      m_Counters(std::move(counters)),
      m_PhysicalBlockSize(physicalBlockSize) {}

void CCountingLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    m_Unit->Read(buffer, offset, count);
    m_Counters->reads.fetch_add(1, std::memory_order_relaxed);
    m_Counters->readBytes.fetch_add(count, std::memory_order_relaxed);
}

void CCountingLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    m_Unit->Write(buffer, offset, count);
    // Reached only when the unit's Write returned normally, so writtenBytes holds no bytes of
    // writes that threw.
    m_Counters->writes.fetch_add(1, std::memory_order_relaxed);
    m_Counters->writtenBytes.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace iscsihost
