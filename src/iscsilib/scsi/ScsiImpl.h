// Helpers of CScsiDevice's handlers: the capacity values, the LBA range check, the mode page
// builders and the unit designator text. Pure functions of their arguments, called on the
// connection's loop.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "iscsilib/Array.h"
#include "iscsilib/ILunDevice.h"
#include "iscsilib/scsi/ScsiLayouts.h"

namespace iscsilib::target::scsi_impl {

// The unit's block size; a block size that is not positive raises "Invalid block size [%1].".
int GetBlockSize(ILunDevice& unit);

// The 32-bit last-LBA value of READ CAPACITY (10) and the mode block descriptor: the number of
// blocks minus 1, or 0xFFFFFFFF when the size in bytes does not fit 32-bit arithmetic or is not
// a whole number of blocks (the initiator then asks READ CAPACITY (16)).
std::uint32_t GetNumberOfLogicalBlocks(const std::shared_ptr<ILunDevice>& unit);

// Raises LbaOutOfRange unless blocks lba .. lba + count - 1 lie on a unit of blockCount blocks;
// a transfer of zero blocks is in range at any LBA up to blockCount.
void CheckLbaRange(std::uint64_t lba, std::uint64_t count, std::uint64_t blockCount);

// Sixteen upper-case hexadecimal digits that stand for one logical unit of one target: a
// 64-bit FNV-1a hash of the target name and the LUN, the same on every host and every run.
std::string MakeUnitSerial(const std::string& targetName, unsigned long lun);

// VPD pages of SBC-3 6.5. Block Limits reports the transfer limit of one command and, for a
// unit that can unmap, the UNMAP limits; Logical Block Provisioning describes a thin unit whose
// unmapped blocks read as zeros.
// physicalBlocks: logical blocks per physical block; maxAtomicBlocks: the most blocks of one
// WRITE ATOMIC (16).
std::shared_ptr<cnt::array_t<char>> MakeBlockLimitsPage(std::uint64_t blockSize,
                                                        std::uint64_t blockCount,
                                                        std::uint64_t maxCompareAndWriteBlocks,
                                                        bool canUnmap,
                                                        std::uint64_t physicalBlocks,
                                                        std::uint64_t maxAtomicBlocks);
// Logical blocks per physical block of the unit (1 unless it says otherwise).
std::uint64_t GetPhysicalBlocks(ILunDevice& unit, std::uint64_t blockSize);
std::shared_ptr<cnt::array_t<char>> MakeBlockDeviceCharacteristicsPage();
std::shared_ptr<cnt::array_t<char>> MakeLogicalBlockProvisioningPage();

// One block range of an UNMAP parameter list.
struct SUnmapRange {
    std::uint64_t Lba;
    std::uint64_t Count;
};

// The ranges of an UNMAP parameter list (SBC-3 5.28) of parameterListLength bytes, each
// checked against a unit of blockCount blocks; descriptors of zero blocks are left out. Raises
// ParameterListLengthError for a list of 1 to 7 bytes or shorter than its Data-Out,
// InvalidFieldInParameterList for more descriptors than an UNMAP may carry, LbaOutOfRange for
// a range beyond the end.
std::vector<SUnmapRange> ParseUnmapParameters(std::uint64_t parameterListLength,
                                              const std::shared_ptr<cnt::array_t<char>>& data,
                                              std::uint64_t blockCount);

void InitReconnectModePage(CDisconnectReconnectPage& page);
void InitDeviceModePage(CFormatDevicePage& page);
void InitRigidDiskGeoModePage(CRigidDiskGeometryPage& page,
                              const std::shared_ptr<ILunDevice>& unit);
// volatileCache: the unit keeps writes in a cache that SYNCHRONIZE CACHE flushes (WCE).
void InitCachingModePage(CCachingPage& page, bool volatileCache);
void InitControlModePage(CControlModePage& page);
void InitIECModePage(CInformationalExceptionsPage& page);

// True for a unit that says its writes may sit in a volatile cache.
bool HasVolatileCache(ILunDevice& unit);

// The mode parameter header with its block descriptor; modeDataLength counts the bytes after
// its own field. writeProtected sets WP in the device-specific parameter.
CModeParameterHeader MakeModeHeader(std::size_t modeDataLength,
                                    const std::shared_ptr<ILunDevice>& unit,
                                    bool writeProtected);

// A new buffer with the header, the block descriptor and one page.
template <class Page>
std::shared_ptr<cnt::array_t<char>> MakeModeResponse(const Page& page,
                                                     const std::shared_ptr<ILunDevice>& unit,
                                                     bool writeProtected) {
    const CModeParameterHeader header =
        MakeModeHeader(CModeParameterHeader::Size() + Page::Size() - 1, unit, writeProtected);
    auto buffer = std::make_shared<cnt::array_t<char>>();
    buffer->reserve(CModeParameterHeader::Size() + Page::Size());
    header.AppendTo(*buffer);
    page.AppendTo(*buffer);
    return buffer;
}

}  // namespace iscsilib::target::scsi_impl
