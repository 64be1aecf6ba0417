// CCountingLunDevice: wraps one of the host's logical units and counts its reads and writes
// into counters shared by all units, for the host's statistics lines. Called from session
// threads like the unit itself; the counters are relaxed atomics, so no lock is added to the
// I/O path. A flush, and unmapping, are passed on when the wrapped unit has them.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "iscsilib/ILunDevice.h"
#include "iscsilib/ILunFlush.h"
#include "iscsilib/ILunUnmap.h"

namespace iscsihost {

struct SIoCounters {
    std::atomic<std::uint64_t> reads{0};
    std::atomic<std::uint64_t> writes{0};
    std::atomic<std::uint64_t> readBytes{0};
    std::atomic<std::uint64_t> writtenBytes{0};
};

class CCountingLunDevice : public iscsilib::target::ILunDevice,
                           public iscsilib::target::ILunFlush,
                           public iscsilib::target::ILunUnmap {
public:
    CCountingLunDevice(std::shared_ptr<iscsilib::target::ILunDevice> unit,
                       std::shared_ptr<SIoCounters> counters);

    void Read(char* buffer, std::uint64_t offset, std::uint64_t count) override;
    void Write(const char* buffer, std::uint64_t offset, std::uint64_t count) override;
    unsigned long GetSize() override { return m_Unit->GetSize(); }
    int GetBlockSize() override { return m_Unit->GetBlockSize(); }
    void Flush(std::uint64_t offset, std::uint64_t count) override;
    bool CanUnmap() override { return m_Unmap != nullptr && m_Unmap->CanUnmap(); }
    void Unmap(std::uint64_t offset, std::uint64_t count) override;

private:
    const std::shared_ptr<iscsilib::target::ILunDevice> m_Unit;
    iscsilib::target::ILunFlush* const m_Flush;  // the unit's own, or null when it writes through
    iscsilib::target::ILunUnmap* const m_Unmap;  // the unit's own, or null when fully provisioned
    const std::shared_ptr<SIoCounters> m_Counters;
};

}  // namespace iscsihost
