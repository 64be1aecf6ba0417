// CCountingLunDevice: wraps one of the host's logical units and counts its reads and writes
// into counters shared by all units, for the host's statistics lines. Called from session
// on the threads the unit itself would be called on; the counters are relaxed atomics, so no lock
// is added to the I/O path. Capabilities, flushes and unmapping are the wrapped unit's, passed
// on unchanged, so the wrapper reports a cache, thin provisioning, blocking and the storage
// only where the wrapped unit does.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "iscsilib/ILunDevice.h"

namespace iscsihost {

struct SIoCounters {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> readBytes{0};
    std::atomic<std::uint64_t> writtenBytes{0};
};

class CCountingLunDevice : public iscsilib::target::ILunDevice {
public:
    // physicalBlockSize, when not 0, is reported in place of the unit's own.
    CCountingLunDevice(std::shared_ptr<iscsilib::target::ILunDevice> unit,
                       std::shared_ptr<SIoCounters> counters,
                       unsigned int physicalBlockSize = 0);

    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override { return m_Unit->GetSize(); }
    int GetBlockSize() override { return m_Unit->GetBlockSize(); }
    iscsilib::target::SLunCapabilities GetCapabilities() override {
        iscsilib::target::SLunCapabilities capabilities = m_Unit->GetCapabilities();
        if (m_PhysicalBlockSize != 0) {
            capabilities.physicalBlockSize = m_PhysicalBlockSize;
        }
        return capabilities;
    }
    void Flush(std::uint64_t offset, std::uint64_t count) override { m_Unit->Flush(offset, count); }
    // The library counts what is unmapped.
    void Unmap(std::uint64_t offset, std::uint64_t count) override { m_Unit->Unmap(offset, count); }

private:
    const std::shared_ptr<iscsilib::target::ILunDevice> m_Unit;
    const std::shared_ptr<SIoCounters> m_Counters;
    const unsigned int m_PhysicalBlockSize;
};

}  // namespace iscsihost
