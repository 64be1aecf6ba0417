#include "CountingLunDevice.h"

namespace iscsihost {

CCountingLunDevice::CCountingLunDevice(std::shared_ptr<iscsilib::target::ILunDevice> unit,
                                       std::shared_ptr<SIoCounters> counters)
    : m_Unit(std::move(unit)),
      m_Flush(dynamic_cast<iscsilib::target::ILunFlush*>(m_Unit.get())),
      m_Unmap(dynamic_cast<iscsilib::target::ILunUnmap*>(m_Unit.get())),
      m_Counters(std::move(counters)) {}

void CCountingLunDevice::Read(char* buffer, std::uint64_t offset, std::uint64_t count) {
    m_Unit->Read(buffer, offset, count);
    m_Counters->reads.fetch_add(1, std::memory_order_relaxed);
    m_Counters->readBytes.fetch_add(count, std::memory_order_relaxed);
}

void CCountingLunDevice::Write(const char* buffer, std::uint64_t offset, std::uint64_t count) {
    m_Unit->Write(buffer, offset, count);
    m_Counters->writes.fetch_add(1, std::memory_order_relaxed);
    m_Counters->writtenBytes.fetch_add(count, std::memory_order_relaxed);
}

void CCountingLunDevice::Flush(std::uint64_t offset, std::uint64_t count) {
    if (m_Flush) {
        m_Flush->Flush(offset, count);
    }
}

void CCountingLunDevice::Unmap(std::uint64_t offset, std::uint64_t count) {
    // The device asks only while CanUnmap says yes; the library counts what is unmapped.
    m_Unmap->Unmap(offset, count);
}

}  // namespace iscsihost
