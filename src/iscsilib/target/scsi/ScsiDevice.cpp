#include "iscsilib/target/scsi/ScsiDevice.h"

#include <algorithm>
#include <cstring>
#include <list>
#include <string>
#include <vector>

#include "iscsilib/ILunFlush.h"
#include "iscsilib/LUNList.h"
#include "iscsilib/ScsiExc.h"
#include "iscsilib/pdu/tools.h"
#include "iscsilib/support/BinaryStream.h"
#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/scsi/ScsiImpl.h"
#include "iscsilib/target/scsi/ScsiLayouts.h"

namespace iscsilib::target {

using namespace scsi_impl;

// The command set. Every other opcode is refused with INVALID COMMAND OPERATION CODE.
SScsiCommandResponse CScsiDevice::ExecuteScsiCommandImpl(Buffer cdb,
                                                         Buffer data,
                                                         unsigned long lun) {
    if (!cdb) {
        throw exc::CRuntimeExc("No CDB.");
    }
    io::mem_dev_t cdbDevice(cdb);  // on the stack: parsing a CDB allocates nothing
    unsigned char opcode = 0;
    io::detail::read_from_device(cdbDevice, opcode);
    // clang-format off
    switch (opcode) {
        case 0x00: return TestUnitReady();                      // TEST UNIT READY
        case 0x12: return Inquiry(cdbDevice, lun);              // INQUIRY
        case 0x1A: return ModeSense(cdbDevice, lun);            // MODE SENSE (6)
        case 0x25: return ReadCapacity10(lun);                  // READ CAPACITY (10)
        case 0x28: return Read10(cdbDevice, lun);               // READ (10)
        case 0x2A: return Write10(cdbDevice, lun, data);        // WRITE (10)
        case 0x2F: return Verify(cdbDevice, lun, data);         // VERIFY (10)
        case 0x35: return SynchronizeCache10(cdbDevice, lun);   // SYNCHRONIZE CACHE (10)
        case 0x88: return Read16(cdbDevice, lun);               // READ (16)
        case 0x8A: return Write16(cdbDevice, lun, data);        // WRITE (16)
        case 0x91: return SynchronizeCache16(cdbDevice, lun);   // SYNCHRONIZE CACHE (16)
        case 0x9E: return ReadCapacity16(cdbDevice, lun);       // SERVICE ACTION IN (16)
        case 0xA0: return ReportLuns();                         // REPORT LUNS
        default:
            IscsiLog().warn(util::str_format("Unsupported SCSI command: [%1].", {util::str(opcode)}));
            UnknownScsi();
    }
    // clang-format on
}

namespace {

// What a failure other than a SCSI error (the unit's own errors, an unknown LUN, a failed
// allocation) becomes, by command: the sense kind answered and the one line logged.
struct SFailureMapping {
    CScsiExc::EScsiError Kind;
    const char* Text;         // "[%1]" is the LUN
    bool ReplacesScsiErrors;  // a CScsiExc of the body is replaced too
};

SFailureMapping FailureMapping(unsigned char opcode) {
    switch (opcode) {
        case 0x12:
            return {CScsiExc::InternalTargetFailure, "Failed to process INQUIRY command.", false};
        case 0x1A:
            return {CScsiExc::InternalTargetFailure, "Failed to process MODE SENSE command.",
                    false};
        case 0x25:
        case 0x9E:
            return {CScsiExc::InternalTargetFailure, "Failed to process READ CAPACITY command.",
                    true};
        case 0xA0:
            return {CScsiExc::InternalTargetFailure, "Failed to process REPORT LUNS command.",
                    true};
        case 0x28:
        case 0x88:
            return {CScsiExc::LogicalUnitFailure, "Failed to read data from logical unit [%1].",
                    false};
        case 0x2A:
        case 0x8A:
            return {CScsiExc::LogicalUnitFailure, "Failed to write data into logical unit [%1].",
                    false};
        case 0x2F:
            return {CScsiExc::LogicalUnitFailure, "Failed to verify data of logical unit [%1].",
                    false};
        case 0x35:
        case 0x91:
            return {CScsiExc::LogicalUnitFailure, "Failed to flush logical unit [%1].", false};
        default:
            return {CScsiExc::InternalTargetFailure, nullptr, false};
    }
}

// Identity of every unit (SPC-3 6.4.2); the VPD pages add the unit's own serial number.
const char kVendorId[] = "QUELM";
const char kProductId[] = "VIRTUAL-DISK";
const char kRevisionLevel[] = "0";
// T10 vendor ID based designator (SPC-3 7.6.3.4): the vendor field of eight characters,
// then the unit's serial number.
const char kDesignatorVendor[] = "QUELM   ";

// Verify compares the initiator's data with the unit in pieces of this size at most.
constexpr std::uint64_t kVerifyChunkBytes = 1 << 20;

void LogCommandFailure(const std::shared_ptr<cnt::array_t<char>>& cdb,
                       unsigned long lun,
                       const std::exception& e) {
    const std::string opcode =
        cdb && !cdb->empty() ? util::str(static_cast<unsigned char>((*cdb)[0])) : "none";
    IscsiLog().err(util::str_format("SCSI command [%1] for logical unit [%2] failed.",
                                    {opcode, util::str(lun)}),
                   e);
}

// Logs a failure once and returns the SCSI error it is answered with.
CScsiExc MapFailure(const SFailureMapping& mapping,
                    const std::shared_ptr<cnt::array_t<char>>& cdb,
                    unsigned long lun,
                    const std::exception& e) {
    if (mapping.Text == nullptr) {
        LogCommandFailure(cdb, lun, e);
        return CScsiExc(mapping.Kind);
    }
    const std::string text = util::str_format(mapping.Text, {util::str(lun)});
    IscsiLog().err(text, e);
    return CScsiExc(mapping.Kind, text);
}

void CheckTransferSize(std::uint64_t bytes) {
    if (bytes > CScsiDevice::kMaxTransferBytes) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Transfer of [%1] bytes is larger than the limit of [%2] bytes.",
                       util::str(bytes), util::str(CScsiDevice::kMaxTransferBytes));
    }
}

void CheckDataSize(const std::shared_ptr<cnt::array_t<char>>& data, std::uint64_t bytes) {
    const std::uint64_t have = data ? data->size() : 0;
    if (have != bytes) {
        throw exc::CRuntimeExc("Not enough data.");
    }
}

std::uint64_t GetBlockCount(ILunDevice& unit, std::uint64_t blockSize) {
    return unit.GetSize() / blockSize;
}

std::shared_ptr<cnt::array_t<char>> MakeStandardInquiryData() {
    CStandardInquiryData inquiry;
    inquiry.Set<FDeviceType>(0x00);  // peripheral qualifier 0, direct-access block device
    inquiry.Set<FVersion>(0x04);     // SPC-2
    inquiry.Set<FInqFlags1>(0x52);   // bit 6, HISUP, response data format 2
    inquiry.Set<FAdditionalLength>(CStandardInquiryData::Size() - 5);
    inquiry.Set<FInqFlags4>(0x02);  // CMDQUE
    inquiry.SetText<FVendorID>(kVendorId);
    inquiry.SetText<FProductID>(kProductId);
    inquiry.SetText<FRevisionLevel>(kRevisionLevel);
    inquiry.Set<FVersionDescription1>(0x0320);  // SBC-2
    inquiry.Set<FVersionDescription2>(0x0960);  // iSCSI
    inquiry.Set<FVersionDescription3>(0x0300);  // SPC-3
    return inquiry.Serialize();
}

std::shared_ptr<cnt::array_t<char>> MakeSupportedVpdPages() {
    CSupportedVpdPages page;
    page.Set<FCodePage>(0x00);
    page.Set<FPageLength>(3);
    page.Set<FPage1>(0x00);
    page.Set<FPage2>(0x80);
    page.Set<FPage3>(0x83);
    return page.Serialize();
}

std::shared_ptr<cnt::array_t<char>> MakeUnitSerialNumberPage(const std::string& serial) {
    CUnitSerialNumberPage page;
    page.Set<FCodePage>(0x80);
    page.Set<FPageLength>(serial.size());
    page.SetText<FProductSerialNumber>(serial);
    return page.Serialize();
}

std::shared_ptr<cnt::array_t<char>> MakeDeviceIdentificationPage(const std::string& serial) {
    const std::string designator = kDesignatorVendor + serial;
    CDeviceIdentificationPage page;
    page.Set<FCodePage>(0x83);
    page.Set<FPageLength>(4 + designator.size());  // one descriptor: header and designator
    page.Set<FCodeSet>(0x01);
    page.Set<FAssociation>(0x01);  // the logical unit; T10 vendor ID based
    page.Set<FIndetifierLength>(designator.size());
    page.SetText<FIndetifier>(designator);
    return page.Serialize();
}

template <class Page, class Init>
std::shared_ptr<cnt::array_t<char>> MakeOneModePage(Init init,
                                                    const std::shared_ptr<ILunDevice>& unit) {
    Page page;
    init(page);
    return MakeModeResponse(page, unit);
}

std::shared_ptr<cnt::array_t<char>> MakeAllModePages(const std::shared_ptr<ILunDevice>& unit) {
    CDisconnectReconnectPage reconnect;
    CFormatDevicePage format;
    CRigidDiskGeometryPage geometry;
    CCachingPage caching;
    CControlModePage control;
    CInformationalExceptionsPage exceptions;
    InitReconnectModePage(reconnect);
    InitDeviceModePage(format);
    InitRigidDiskGeoModePage(geometry, unit);
    InitCachingModePage(caching);
    InitControlModePage(control);
    InitIECModePage(exceptions);

    constexpr std::size_t kSize = CModeParameterHeader::Size() + CDisconnectReconnectPage::Size() +
                                  CFormatDevicePage::Size() + CRigidDiskGeometryPage::Size() +
                                  CCachingPage::Size() + CControlModePage::Size() +
                                  CInformationalExceptionsPage::Size();
    static_assert(kSize == 120);
    auto buffer = std::make_shared<cnt::array_t<char>>();
    buffer->reserve(kSize);
    MakeModeHeader(kSize - 1, unit).AppendTo(*buffer);
    reconnect.AppendTo(*buffer);
    format.AppendTo(*buffer);
    geometry.AppendTo(*buffer);
    caching.AppendTo(*buffer);
    control.AppendTo(*buffer);
    exceptions.AppendTo(*buffer);
    return buffer;
}

}  // namespace

CScsiDevice::CScsiDevice(std::shared_ptr<CIscsiTarget> target) : m_Target(std::move(target)) {}

SScsiCommandResponse CScsiDevice::ExecuteScsiCommand(std::shared_ptr<cnt::array_t<char>> cdb,
                                                     std::shared_ptr<cnt::array_t<char>> data,
                                                     unsigned long lun) {
    const SFailureMapping mapping =
        FailureMapping(cdb && !cdb->empty() ? static_cast<unsigned char>((*cdb)[0]) : 0xFF);
    try {
        return ExecuteScsiCommandImpl(cdb, std::move(data), lun);
    } catch (const CScsiExc& e) {
        if (!mapping.ReplacesScsiErrors) {
            LogCommandFailure(cdb, lun, e);
            return SScsiCommandResponse::CreateError(e);
        }
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lun, e));
    } catch (const std::exception& e) {
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lun, e));
    }
}

std::optional<SScsiCommandResponse> CScsiDevice::CheckDataOut(Buffer cdb,
                                                              unsigned long lun,
                                                              std::uint64_t expectedLength) {
    try {
        if (expectedLength > kMaxTransferBytes) {
            throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                           "Expected data transfer length of [%1] bytes is larger than the limit "
                           "of [%2] bytes.",
                           util::str(expectedLength), util::str(kMaxTransferBytes));
        }
        if (!cdb || cdb->empty()) {
            return std::nullopt;
        }
        io::mem_dev_t cdbDevice(cdb);
        unsigned char opcode = 0;
        io::detail::read_from_device(cdbDevice, opcode);
        // The commands whose Data-Out is a number of blocks.
        std::uint64_t lba = 0;
        std::uint64_t count = 0;
        switch (opcode) {
            case 0x2A: {  // WRITE (10)
                CWrite10Cdb fields;
                fields.Parse(cdbDevice);
                lba = fields.Get<FLogicalBlockAddress>();
                count = fields.Get<FTransferLength>();
                break;
            }
            case 0x2F: {  // VERIFY (10): data only with BYTCHK 01b
                CVerify10Cdb fields;
                fields.Parse(cdbDevice);
                if (((fields.Get<FFlags>() >> 1) & 0x03) != 1) {
                    return std::nullopt;
                }
                lba = fields.Get<FLogicalBlockAddress>();
                count = fields.Get<FVerificationLength>();
                break;
            }
            case 0x8A: {  // WRITE (16)
                CWrite16Cdb fields;
                fields.Parse(cdbDevice);
                lba = fields.Get<FLogicalBlockAddress64>();
                count = fields.Get<FTransferLength32>();
                break;
            }
            default:
                return std::nullopt;
        }
        std::shared_ptr<ILunDevice> unit;
        try {
            unit = m_Target->GetLunDevice(lun);
        } catch (const std::exception&) {
            return std::nullopt;
        }
        const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
        CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
        const std::uint64_t bytes = count * blockSize;
        CheckTransferSize(bytes);
        // Residuals are not supported for writes: the initiator sends exactly what it writes.
        if (bytes != expectedLength) {
            throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                           "Expected data transfer length of [%1] bytes differs from the [%2] "
                           "bytes the command writes.",
                           util::str(expectedLength), util::str(bytes));
        }
        return std::nullopt;
    } catch (const CScsiExc& e) {
        LogCommandFailure(cdb, lun, e);
        return SScsiCommandResponse::CreateError(e);
    }
}

SScsiCommandResponse CScsiDevice::TestUnitReady() {
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::Inquiry(io::io_dev_t& cdb, unsigned long lun) {
    CInquiryCdb fields;
    fields.Parse(cdb);
    if ((fields.Get<FFlags>() & 0x01) == 0) {  // EVPD clear: the page code is not looked at
        return SScsiCommandResponse::CreateGood(MakeStandardInquiryData(), nullptr);
    }
    const auto pageCode = static_cast<unsigned int>(fields.Get<FCodePage>());
    switch (pageCode) {
        case 0x00:
            return SScsiCommandResponse::CreateGood(MakeSupportedVpdPages(), nullptr);
        case 0x80:
            return SScsiCommandResponse::CreateGood(
                MakeUnitSerialNumberPage(MakeUnitSerial(m_Target->GetTargetName(), lun)), nullptr);
        case 0x83:
            return SScsiCommandResponse::CreateGood(
                MakeDeviceIdentificationPage(MakeUnitSerial(m_Target->GetTargetName(), lun)),
                nullptr);
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unexpected page code [%1].",
                           Hex2Str(pageCode));
    }
}

SScsiCommandResponse CScsiDevice::ModeSense(io::io_dev_t& cdb, unsigned long lun) {
    CModeSense6Cdb fields;
    fields.Parse(cdb);
    // Page control and page code together: only current values are reported.
    const auto page = static_cast<unsigned int>(fields.Get<FPageControl>());
    Buffer answer;
    switch (page) {
        case 0x02:
            answer = MakeOneModePage<CDisconnectReconnectPage>(InitReconnectModePage,
                                                               m_Target->GetLunDevice(lun));
            break;
        case 0x03:
            answer =
                MakeOneModePage<CFormatDevicePage>(InitDeviceModePage, m_Target->GetLunDevice(lun));
            break;
        case 0x04: {
            const auto unit = m_Target->GetLunDevice(lun);
            answer = MakeOneModePage<CRigidDiskGeometryPage>(
                [&unit](CRigidDiskGeometryPage& p) { InitRigidDiskGeoModePage(p, unit); }, unit);
            break;
        }
        case 0x08:
            answer =
                MakeOneModePage<CCachingPage>(InitCachingModePage, m_Target->GetLunDevice(lun));
            break;
        case 0x0A:
            answer =
                MakeOneModePage<CControlModePage>(InitControlModePage, m_Target->GetLunDevice(lun));
            break;
        case 0x1C:
            answer = MakeOneModePage<CInformationalExceptionsPage>(InitIECModePage,
                                                                   m_Target->GetLunDevice(lun));
            break;
        case 0x3F:
            answer = MakeAllModePages(m_Target->GetLunDevice(lun));
            break;
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unexpected page control [%1].",
                           Hex2Str(page));
    }
    return SScsiCommandResponse::CreateGood(std::move(answer), nullptr);
}

SScsiCommandResponse CScsiDevice::ReadCapacity10(unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    CReadCapacity10Data capacity;
    capacity.Set<FBlocksNum>(GetNumberOfLogicalBlocks(unit));
    capacity.Set<FBlockSize>(static_cast<std::uint32_t>(GetBlockSize(*unit)));
    return SScsiCommandResponse::CreateGood(capacity.Serialize(), nullptr);
}

SScsiCommandResponse CScsiDevice::Read10(io::io_dev_t& cdb, unsigned long lun) {
    CRead10Cdb fields;
    fields.Parse(cdb);
    return ReadBlocks(fields.Get<FLogicalBlockAddress>(), fields.Get<FTransferLength>(), lun);
}

SScsiCommandResponse CScsiDevice::Write10(io::io_dev_t& cdb,
                                          unsigned long lun,
                                          const Buffer& data) {
    CWrite10Cdb fields;
    fields.Parse(cdb);
    return WriteBlocks(fields.Get<FLogicalBlockAddress>(), fields.Get<FTransferLength>(), lun,
                       data);
}

SScsiCommandResponse CScsiDevice::Verify(io::io_dev_t& cdb, unsigned long lun, const Buffer& data) {
    CVerify10Cdb fields;
    fields.Parse(cdb);
    // BYTCHK (SBC-3 5.24): 00b checks the medium only, which always reads back; 01b compares
    // the Data-Out with the blocks.
    const unsigned int byteCheck = (fields.Get<FFlags>() >> 1) & 0x03;
    if (byteCheck > 1) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported BYTCHK [%1] of VERIFY.",
                       util::str(byteCheck));
    }
    const std::uint64_t lba = fields.Get<FLogicalBlockAddress>();
    const std::uint64_t count = fields.Get<FVerificationLength>();
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
    if (byteCheck == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const std::uint64_t bytes = count * blockSize;
    CheckDataSize(data, bytes);
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize) * blockSize;
    std::vector<char> stored(static_cast<std::size_t>(std::min(chunk, bytes)));
    for (std::uint64_t done = 0; done < bytes;) {
        const std::uint64_t n = std::min(chunk, bytes - done);
        unit->Read(stored.data(), lba * blockSize + done, n);
        const char* sent = data->data() + done;
        const auto differ = std::mismatch(stored.data(), stored.data() + n, sent);
        if (differ.first != stored.data() + n) {
            const std::uint64_t block =
                lba + (done + static_cast<std::uint64_t>(differ.first - stored.data())) / blockSize;
            throw CScsiExc(CScsiExc::Miscompare, "Block [%1] differs from the data sent.",
                           util::str(block));
        }
        done += n;
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache10(io::io_dev_t& cdb, unsigned long lun) {
    CSynchronizeCache10Cdb fields;
    fields.Parse(cdb);
    return SynchronizeCache(fields.Get<FLogicalBlockAddress>(), fields.Get<FNumberOfBlocks>(), lun);
}

SScsiCommandResponse CScsiDevice::Read16(io::io_dev_t& cdb, unsigned long lun) {
    CRead16Cdb fields;
    fields.Parse(cdb);
    return ReadBlocks(fields.Get<FLogicalBlockAddress64>(), fields.Get<FTransferLength32>(), lun);
}

SScsiCommandResponse CScsiDevice::Write16(io::io_dev_t& cdb,
                                          unsigned long lun,
                                          const Buffer& data) {
    CWrite16Cdb fields;
    fields.Parse(cdb);
    return WriteBlocks(fields.Get<FLogicalBlockAddress64>(), fields.Get<FTransferLength32>(), lun,
                       data);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache16(io::io_dev_t& cdb, unsigned long lun) {
    CSynchronizeCache16Cdb fields;
    fields.Parse(cdb);
    return SynchronizeCache(fields.Get<FLogicalBlockAddress64>(), fields.Get<FNumberOfBlocks32>(),
                            lun);
}

SScsiCommandResponse CScsiDevice::ReadCapacity16(io::io_dev_t& cdb, unsigned long lun) {
    CServiceActionIn16Cdb fields;
    fields.Parse(cdb);
    const std::uint64_t allocationLength = fields.Get<FAllocationLength32>();
    const auto unit = m_Target->GetLunDevice(lun);
    const int blockSize = GetBlockSize(*unit);
    CReadCapacity16Data capacity;
    capacity.Set<FLastLogicalBlockAddress>(GetBlockCount(*unit, blockSize) - 1);
    capacity.Set<FBlockSize>(static_cast<std::uint32_t>(blockSize));
    // The one answer cut to the CDB's allocation length (SBC-3 5.16).
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(allocationLength, CReadCapacity16Data::Size()));
    return SScsiCommandResponse::CreateGood(
        std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(capacity.Data()), n),
        nullptr);
}

SScsiCommandResponse CScsiDevice::ReportLuns() {
    std::list<unsigned long> luns;
    m_Target->EnumLuns(luns);
    scsi::CLUNList list;
    for (const unsigned long lun : luns) {
        list.AddLun(lun);
    }
    return SScsiCommandResponse::CreateGood(list.Serial(), nullptr);
}

void CScsiDevice::UnknownScsi() {
    throw CScsiExc(CScsiExc::InvalidOpCode, "Unknown SCSI command.");
}

SScsiCommandResponse CScsiDevice::ReadBlocks(std::uint64_t lba,
                                             std::uint64_t count,
                                             unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    // Checked before anything is allocated or the unit is called.
    CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = count * blockSize;
    CheckTransferSize(bytes);
    auto buffer = std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(bytes));
    unit->Read(bytes != 0 ? buffer->data() : nullptr, lba * blockSize, bytes);
    return SScsiCommandResponse::CreateGood(std::move(buffer), nullptr);
}

SScsiCommandResponse CScsiDevice::WriteBlocks(std::uint64_t lba,
                                              std::uint64_t count,
                                              unsigned long lun,
                                              const Buffer& data) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = count * blockSize;
    CheckTransferSize(bytes);
    CheckDataSize(data, bytes);
    unit->Write(bytes != 0 ? data->data() : nullptr, lba * blockSize, bytes);
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache(std::uint64_t lba,
                                                   std::uint64_t count,
                                                   unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
    CheckLbaRange(lba, count, blockCount);
    if (count == 0) {  // SBC-3 5.22: zero blocks means up to the end of the unit
        count = blockCount - lba;
    }
    // Units that write through (as the caching mode page tells initiators) have nothing
    // to flush; a unit with a volatile cache implements ILunFlush.
    if (auto* flush = dynamic_cast<ILunFlush*>(unit.get())) {
        flush->Flush(lba * blockSize, count * blockSize);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

}  // namespace iscsilib::target
