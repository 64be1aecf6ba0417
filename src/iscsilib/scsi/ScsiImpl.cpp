#include "iscsilib/scsi/ScsiImpl.h"

#include <algorithm>
#include <cstring>

#include "iscsilib/ScsiExc.h"
#include "iscsilib/scsi/ScsiDevice.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target::scsi_impl {

int GetBlockSize(ILunDevice& unit) {
    const int blockSize = unit.GetBlockSize();
    // Used as a divisor and multiplier of every LBA: refuse it rather than divide by zero.
    if (blockSize <= 0) {
        throw exc::CRuntimeExc("Invalid block size [%1].", blockSize);
    }
    return blockSize;
}

std::uint32_t GetNumberOfLogicalBlocks(const std::shared_ptr<ILunDevice>& unit) {
    const std::uint64_t size = unit->GetSize();
    const std::uint32_t blockSize = static_cast<std::uint32_t>(GetBlockSize(*unit));
    const std::uint32_t blocks = static_cast<std::uint32_t>(size / blockSize);
    if (static_cast<std::uint32_t>(blocks * blockSize) != size) {
        return 0xFFFFFFFF;
    }
    return blocks - 1;
}

void CheckLbaRange(std::uint64_t lba, std::uint64_t count, std::uint64_t blockCount) {
    // SBC-3 4.4: written so that no sum can overflow.
    if (lba > blockCount || count > blockCount - lba) {
        throw CScsiExc(CScsiExc::LbaOutOfRange,
                       "Blocks from [%1] on, [%2] of them, lie beyond the end of the unit.",
                       util::str(lba), util::str(count));
    }
}

std::string MakeUnitSerial(const std::string& targetName, unsigned long lun) {
    // FNV-1a (64-bit) over the name's bytes, a zero byte, and the LUN's eight bytes from the
    // most significant one: a fixed byte sequence, so the digits never depend on the build.
    constexpr std::uint64_t kOffsetBasis = 0xcbf29ce484222325ULL;
    constexpr std::uint64_t kPrime = 0x100000001b3ULL;
    std::uint64_t hash = kOffsetBasis;
    const auto mix = [&hash](unsigned char byte) {
        hash ^= byte;
        hash *= kPrime;
    };
    for (const char c : targetName) {
        mix(static_cast<unsigned char>(c));
    }
    mix(0);
    const std::uint64_t number = lun;
    for (int shift = 56; shift >= 0; shift -= 8) {
        mix(static_cast<unsigned char>(number >> shift));
    }
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text(16, '0');
    for (int i = 15; i >= 0; --i) {
        text[static_cast<std::size_t>(i)] = kDigits[hash & 0x0F];
        hash >>= 4;
    }
    return text;
}

std::uint64_t GetPhysicalBlocks(ILunDevice& unit, std::uint64_t blockSize) {
    const std::uint64_t physical = unit.GetCapabilities().physicalBlockSize;
    if (physical <= blockSize || physical % blockSize != 0) {
        return 1;
    }
    const std::uint64_t blocks = physical / blockSize;
    return (blocks & (blocks - 1)) == 0 ? blocks : 1;  // a power of two, or ignored
}

std::shared_ptr<cnt::array_t<char>> MakeBlockLimitsPage(std::uint64_t blockSize,
                                                        std::uint64_t blockCount,
                                                        std::uint64_t maxCompareAndWriteBlocks,
                                                        bool canUnmap,
                                                        std::uint64_t physicalBlocks,
                                                        std::uint64_t maxAtomicBlocks) {
    // Memory pages and most file systems' blocks are 4 KiB: transfers and unmaps in whole
    // multiples of that cost least, and in whole physical blocks where those are larger.
    const std::uint64_t granularity =
        std::max<std::uint64_t>({1, 4096 / blockSize, physicalBlocks});
    CBlockLimitsPage page;
    page.Set<FCodePage>(0xB0);
    page.Set<FPageLength16>(CBlockLimitsPage::Size() - 4);
    page.Set<FMaximumCompareAndWriteLength>(maxCompareAndWriteBlocks);
    page.Set<FOptimalTransferLengthGranularity>(granularity);
    page.Set<FMaximumTransferLength>(CScsiDevice::kMaxTransferBytes / blockSize);
    if (canUnmap) {
        page.Set<FMaximumUnmapLbaCount>(0xFFFFFFFF);  // no limit: unmapping allocates nothing
        page.Set<FMaximumUnmapBlockDescriptorCount>(CScsiDevice::kMaxUnmapDescriptors);
        page.Set<FOptimalUnmapGranularity>(granularity);
    }
    // WRITE SAME writes from one block of data, so the whole unit is one command.
    page.Set<FMaximumWriteSameLength>(blockCount);
    // SBC-4 6.6.4: WRITE ATOMIC (16) of up to this many blocks, at any LBA and length.
    page.Set<FMaximumAtomicTransferLength>(maxAtomicBlocks);
    return page.Serialize();
}

std::shared_ptr<cnt::array_t<char>> MakeBlockDeviceCharacteristicsPage() {
    CBlockDeviceCharacteristicsPage page;
    page.Set<FCodePage>(0xB1);
    page.Set<FPageLength16>(CBlockDeviceCharacteristicsPage::Size() - 4);
    page.Set<FMediumRotationRate>(0x0001);  // non-rotating medium
    return page.Serialize();
}

std::shared_ptr<cnt::array_t<char>> MakeLogicalBlockProvisioningPage() {
    CLogicalBlockProvisioningPage page;
    page.Set<FCodePage>(0xB2);
    page.Set<FPageLength16>(CLogicalBlockProvisioningPage::Size() - 4);
    page.Set<FProvisioningFlags>(0xE4);  // LBPU, LBPWS, LBPWS10, LBPRZ
    page.Set<FProvisioningType>(0x02);   // thin provisioned
    return page.Serialize();
}

std::vector<SUnmapRange> ParseUnmapParameters(std::uint64_t parameterListLength,
                                              const std::shared_ptr<cnt::array_t<char>>& data,
                                              std::uint64_t blockCount) {
    std::vector<SUnmapRange> ranges;
    if (parameterListLength == 0) {  // nothing to unmap; not an error
        return ranges;
    }
    const std::uint64_t received = data ? data->size() : 0;
    if (parameterListLength < CUnmapParameterHeader::Size() || received < parameterListLength) {
        throw CScsiExc(CScsiExc::ParameterListLengthError,
                       "UNMAP parameter list of [%1] bytes, [%2] received.",
                       util::str(parameterListLength), util::str(received));
    }
    CUnmapParameterHeader header;
    std::memcpy(header.Data(), data->data(), CUnmapParameterHeader::Size());
    // Only whole descriptors within the list count; an incomplete last one is ignored.
    const std::uint64_t descriptorBytes =
        std::min<std::uint64_t>(header.Get<FBlockDescriptorDataLength>(),
                                parameterListLength - CUnmapParameterHeader::Size());
    const std::uint64_t descriptors = descriptorBytes / CUnmapBlockDescriptor::Size();
    if (descriptors > CScsiDevice::kMaxUnmapDescriptors) {
        throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                       "UNMAP with [%1] block descriptors; at most [%2] are accepted.",
                       util::str(descriptors), util::str(CScsiDevice::kMaxUnmapDescriptors));
    }
    ranges.reserve(static_cast<std::size_t>(descriptors));
    for (std::uint64_t i = 0; i < descriptors; ++i) {
        CUnmapBlockDescriptor descriptor;
        std::memcpy(
            descriptor.Data(),
            data->data() + CUnmapParameterHeader::Size() + i * CUnmapBlockDescriptor::Size(),
            CUnmapBlockDescriptor::Size());
        const SUnmapRange range{descriptor.Get<FLogicalBlockAddress64>(),
                                descriptor.Get<FNumberOfBlocks32>()};
        CheckLbaRange(range.Lba, range.Count, blockCount);
        if (range.Count != 0) {
            ranges.push_back(range);
        }
    }
    return ranges;
}

void InitReconnectModePage(CDisconnectReconnectPage& page) {
    page.Set<FPageCode>(0x02);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CDisconnectReconnectPage::Size() - 2));
    page.Set<FBufferFullRatio>(0x80);
    page.Set<FBufferEmptyRatio>(0x80);
    page.Set<FBusInactivityLimit>(10);
}

void InitDeviceModePage(CFormatDevicePage& page) {
    page.Set<FPageCode>(0x03);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CFormatDevicePage::Size() - 2));
    page.Set<FSectorsPerTrack>(32);
    page.Set<FBytesPerPhysicalSector>(512);
    page.Set<FDeviceFlags>(0x0C);
}

void InitRigidDiskGeoModePage(CRigidDiskGeometryPage& page,
                              const std::shared_ptr<ILunDevice>& unit) {
    // 64 heads of 32 sectors of 512 bytes: one cylinder per MiB. The three-byte field keeps
    // the low 24 bits of the count.
    const std::uint32_t cylinders = util::safe_cast<std::uint32_t>(unit->GetSize() >> 20);
    page.Set<FPageCode>(0x04);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CRigidDiskGeometryPage::Size() - 2));
    page.Set<FNumberOfCylinders>(cylinders);
    page.Set<FNumberOfHeads>(64);
    page.Set<FRoataionRate>(15000);
}

void InitCachingModePage(CCachingPage& page, bool volatileCache) {
    page.Set<FPageCode>(0x08);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CCachingPage::Size() - 2));
    // DISC, and WCE (SBC-3 6.4.5) where writes may complete before they reach the medium, so
    // that initiators send SYNCHRONIZE CACHE exactly to the units that need it.
    page.Set<FFlags>(volatileCache ? 0x14 : 0x10);
    page.Set<FDisablePreFetchLen>(0xFFFF);
    page.Set<FMaximumPreFetch>(0xFFFF);
    page.Set<FMaximumPreFetchCelling>(0xFFFF);
    page.Set<FVendorFlags>(0x80);  // FSW
    page.Set<FNumOfCacheSegments>(20);
}

void InitControlModePage(CControlModePage& page) {
    page.Set<FPageCode>(0x0A);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CControlModePage::Size() - 2));
    page.Set<FFlags1>(0x02);  // GLTSD
    page.Set<FExtendedTime>(587);
}

void InitIECModePage(CInformationalExceptionsPage& page) {
    page.Set<FPageCode>(0x1C);
    page.Set<FPageLength>(util::safe_cast<unsigned char>(CInformationalExceptionsPage::Size() - 2));
    page.Set<FFlags>(0x08);  // DEXCPT
}

bool HasVolatileCache(ILunDevice& unit) {
    return unit.GetCapabilities().volatileCache;
}

CModeParameterHeader MakeModeHeader(std::size_t modeDataLength,
                                    const std::shared_ptr<ILunDevice>& unit,
                                    bool writeProtected) {
    CModeParameterHeader header;
    header.Set<FModeDataLength>(util::safe_cast<unsigned char>(modeDataLength));
    // WP (SBC-3 6.4.1) for a read-only unit; DPOFUA: DPO and FUA are accepted (SBC-3 6.3.1).
    header.Set<FDeviceSpecificParameter>((writeProtected ? 0x80 : 0x00) | 0x10);
    header.Set<FBlockDescriptorLength>(8);
    header.Set<FBlocksNum>(GetNumberOfLogicalBlocks(unit));
    header.Set<FBlockSize>(static_cast<std::uint32_t>(GetBlockSize(*unit)));
    return header;
}

}  // namespace iscsilib::target::scsi_impl
