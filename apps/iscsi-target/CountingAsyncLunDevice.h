// CCountingAsyncLunDevice: CCountingLunDevice for an asynchronous unit: counts the reads and
// writes it submits into the host's shared counters (as submitted, since the unit may
// complete them on any thread), and passes everything on unchanged but the physical block
// size, when the host sets one (--lun ...:BLOCK/PHYSICAL).
#pragma once

#include <memory>

#include "CountingLunDevice.h"
#include "iscsilib/IAsyncLunDevice.h"

namespace iscsihost {

class CCountingAsyncLunDevice : public iscsilib::target::IAsyncLunDevice {
public:
    // physicalBlockSize, when not 0, is reported in place of the unit's own.
    CCountingAsyncLunDevice(std::shared_ptr<iscsilib::target::IAsyncLunDevice> unit,
                            std::shared_ptr<SIoCounters> counters,
                            unsigned int physicalBlockSize = 0)
        : m_Unit(std::move(unit)),
          m_Counters(std::move(counters)),
          m_PhysicalBlockSize(physicalBlockSize) {}

    iscsilib::target::SAsyncLunInfo GetInfo() override {
        iscsilib::target::SAsyncLunInfo info = m_Unit->GetInfo();
        if (m_PhysicalBlockSize != 0) {
            info.PhysicalBlockSize = m_PhysicalBlockSize;
        }
        return info;
    }
    void SubmitRead(char* buffer,
                    std::uint64_t offset,
                    std::uint64_t count,
                    iscsilib::target::CUnitCompletion done) override;
    void SubmitWrite(const char* buffer,
                     std::uint64_t offset,
                     std::uint64_t count,
                     bool forceUnitAccess,
                     iscsilib::target::CUnitCompletion done) override;
    void SubmitFlush(std::uint64_t offset,
                     std::uint64_t count,
                     iscsilib::target::CUnitCompletion done) override {
        m_Unit->SubmitFlush(offset, count, std::move(done));
    }
    void SubmitUnmap(std::uint64_t offset,
                     std::uint64_t count,
                     iscsilib::target::CUnitCompletion done) override {
        m_Unit->SubmitUnmap(offset, count, std::move(done));
    }
    void SubmitWriteZeroes(std::uint64_t offset,
                           std::uint64_t count,
                           iscsilib::target::CUnitCompletion done) override {
        m_Unit->SubmitWriteZeroes(offset, count, std::move(done));
    }
    void SubmitCompareAndWrite(const char* compare,
                               const char* data,
                               std::uint64_t offset,
                               std::uint64_t count,
                               iscsilib::target::CUnitCompletion done) override;
    void SubmitWriteSame(const char* block,
                         std::uint64_t offset,
                         std::uint64_t count,
                         iscsilib::target::CUnitCompletion done) override;

private:
    void CountWrite(std::uint64_t count);

    const std::shared_ptr<iscsilib::target::IAsyncLunDevice> m_Unit;
    const std::shared_ptr<SIoCounters> m_Counters;
    const unsigned int m_PhysicalBlockSize;
};

}  // namespace iscsihost
