/*
 * Forwards reads and writes to the wrapped asynchronous unit and adds each one to the shared
 * counters just before handing it over. The caller's completion is moved straight through to the
 * unit, so results never come back through this code and a request that later fails stays counted.
 */
#include "CountingAsyncLunDevice.h"

namespace iscsihost {

void CCountingAsyncLunDevice::SubmitRead(char* buffer,
                                         std::uint64_t offset,
                                         std::uint64_t count,
                                         iscsilib::target::CUnitCompletion done) {
    // Counted before the hand-over, so the totals already include the request when its completion
    // runs, and the counters are not touched afterwards.
    m_Counters->reads.fetch_add(1, std::memory_order_relaxed);
    m_Counters->readBytes.fetch_add(count, std::memory_order_relaxed);
    m_Unit->SubmitRead(buffer, offset, count, std::move(done));
}

void CCountingAsyncLunDevice::SubmitWrite(const char* buffer,
                                          std::uint64_t offset,
                                          std::uint64_t count,
                                          bool forceUnitAccess,
                                          iscsilib::target::CUnitCompletion done) {
    CountWrite(count);
    m_Unit->SubmitWrite(buffer, offset, count, forceUnitAccess, std::move(done));
}

void CCountingAsyncLunDevice::SubmitCompareAndWrite(const char* compare,
                                                    const char* data,
                                                    std::uint64_t offset,
                                                    std::uint64_t count,
                                                    iscsilib::target::CUnitCompletion done) {
    // Counts as one write of count bytes, whether or not the comparison succeeds; no read is
    // added.
    CountWrite(count);
    m_Unit->SubmitCompareAndWrite(compare, data, offset, count, std::move(done));
}

void CCountingAsyncLunDevice::SubmitWriteSame(const char* block,
                                              std::uint64_t offset,
                                              std::uint64_t count,
                                              iscsilib::target::CUnitCompletion done) {
    CountWrite(count);
    m_Unit->SubmitWriteSame(block, offset, count, std::move(done));
}

// Two separate relaxed additions: a concurrent reader may see the new write before its bytes.
void CCountingAsyncLunDevice::CountWrite(std::uint64_t count) {
    m_Counters->writes.fetch_add(1, std::memory_order_relaxed);
    m_Counters->writtenBytes.fetch_add(count, std::memory_order_relaxed);
}

}  // namespace iscsihost
