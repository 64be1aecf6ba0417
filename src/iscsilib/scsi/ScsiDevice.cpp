#include "iscsilib/scsi/ScsiDevice.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <list>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "iscsilib/LUNList.h"
#include "iscsilib/ScsiExc.h"
#include "iscsilib/pdu/tools.h"
#include "iscsilib/scsi/AsyncLunAdapter.h"
#include "iscsilib/scsi/LbaRangeLock.h"
#include "iscsilib/scsi/ModeSettings.h"
#include "iscsilib/scsi/ScsiImpl.h"
#include "iscsilib/scsi/ScsiLayouts.h"
#include "iscsilib/scsi/SupportedOpCodes.h"
#include "iscsilib/support/BinaryStream.h"
#include "iscsilib/support/MemDev.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

using namespace scsi_impl;

namespace {

// What a failure other than a SCSI error (the unit's own errors, an unknown LUN, a failed
// allocation) becomes, by command: the sense kind answered and the one line logged.
struct SFailureMapping {
    CScsiExc::EScsiError Kind;
    const char* Text;         // "[%1]" is the LUN
    bool ReplacesScsiErrors;  // a CScsiExc of the body is replaced too
};

SFailureMapping FailureMapping(unsigned char opcode, unsigned char serviceAction) {
    switch (opcode) {
        case 0x12:
            return {CScsiExc::InternalTargetFailure, "Failed to process INQUIRY command.", false};
        case 0x1A:
        case 0x5A:
            return {CScsiExc::InternalTargetFailure, "Failed to process MODE SENSE command.",
                    false};
        case 0x9E:
            if (serviceAction == 0x12) {  // GET LBA STATUS
                return {CScsiExc::LogicalUnitFailure,
                        "Failed to read the block status of logical unit [%1].", false};
            }
            return {CScsiExc::InternalTargetFailure, "Failed to process READ CAPACITY command.",
                    true};
        case 0x25:
            return {CScsiExc::InternalTargetFailure, "Failed to process READ CAPACITY command.",
                    true};
        case 0xA0:
            return {CScsiExc::InternalTargetFailure, "Failed to process REPORT LUNS command.",
                    true};
        case 0xA3:
            return {CScsiExc::InternalTargetFailure,
                    "Failed to process REPORT SUPPORTED OPERATION CODES command.", false};
        case 0x08:
        case 0x28:
        case 0x34:
        case 0x88:
        case 0x90:
        case 0xA8:
            return {CScsiExc::LogicalUnitFailure, "Failed to read data from logical unit [%1].",
                    false};
        case 0x0A:
        case 0x2A:
        case 0x41:
        case 0x8A:
        case 0x8B:
        case 0x9C:
        case 0x93:
        case 0xAA:
            return {CScsiExc::LogicalUnitFailure, "Failed to write data into logical unit [%1].",
                    false};
        case 0x2E:
        case 0x2F:
        case 0x89:
        case 0x8E:
        case 0x8F:
        case 0xAE:
        case 0xAF:
            return {CScsiExc::LogicalUnitFailure, "Failed to verify data of logical unit [%1].",
                    false};
        case 0x35:
        case 0x91:
            return {CScsiExc::LogicalUnitFailure, "Failed to flush logical unit [%1].", false};
        case 0x42:
            return {CScsiExc::LogicalUnitFailure, "Failed to unmap blocks of logical unit [%1].",
                    false};
        default:
            return {CScsiExc::InternalTargetFailure, nullptr, false};
    }
}

// The default identity of a unit (SPC-3 6.4.2); the VPD pages add the unit's own serial
// number. The T10 vendor ID based designator (SPC-3 7.6.3.4) is the vendor field of eight
// characters, then the unit's designator (its serial number unless set).
const char kVendorId[] = "QUELM";
const char kProductId[] = "VIRTUAL-DISK";
const char kRevisionLevel[] = "0";

// Verify compares the initiator's data with the unit in pieces of this size at most.
constexpr std::uint64_t kVerifyChunkBytes = 1 << 20;

constexpr unsigned char kFua = 0x08;  // byte 1 of WRITE (10) and (16): force unit access

constexpr unsigned char kRequestSense = 0x03;
constexpr unsigned char kInquiry = 0x12;
constexpr unsigned char kServiceActionIn16 = 0x9E;
constexpr unsigned char kReportLuns = 0xA0;
constexpr unsigned char kReadCapacity16 = 0x10;  // service actions of SERVICE ACTION IN (16)
constexpr unsigned char kGetLbaStatus = 0x12;

// Peripheral qualifier 011b and device type 1Fh (SPC-3 6.4.2): no unit at this LUN.
constexpr unsigned char kNoUnitDeviceType = 0x7F;

// Commands that change the medium or deallocate blocks (SBC-3 5): a read-only unit refuses
// them, also those the device does not implement, before anything else is looked at.
bool ChangesTheMedium(unsigned char opcode) {
    switch (opcode) {
        case 0x04:  // FORMAT UNIT
        case 0x0A:  // WRITE (6)
        case 0x2A:  // WRITE (10)
        case 0x2E:  // WRITE AND VERIFY (10)
        case 0x3F:  // WRITE LONG (10)
        case 0x41:  // WRITE SAME (10)
        case 0x42:  // UNMAP
        case 0x48:  // SANITIZE
        case 0x89:  // COMPARE AND WRITE
        case 0x8A:  // WRITE (16)
        case 0x8B:  // ORWRITE (16)
        case 0x8E:  // WRITE AND VERIFY (16)
        case 0x93:  // WRITE SAME (16)
        case 0x9C:  // WRITE ATOMIC (16)
        case 0xAA:  // WRITE (12)
        case 0xAE:  // WRITE AND VERIFY (12)
            return true;
        default:
            return false;
    }
}

unsigned char OpcodeOf(const std::shared_ptr<cnt::array_t<char>>& cdb) {
    return cdb && !cdb->empty() ? static_cast<unsigned char>((*cdb)[0]) : 0xFF;
}

// CDB byte i, or 0 beyond the end of a short CDB.
unsigned char CdbByte(const std::shared_ptr<cnt::array_t<char>>& cdb, std::size_t i) {
    return cdb && cdb->size() > i ? static_cast<unsigned char>((*cdb)[i]) : 0;
}

// How a command meets reservations (SPC-4 table 63, SBC-3 table 13): commands that change the
// medium, its cache or the unit's settings are writes; those that report on the unit without
// touching the medium pass every persistent reservation; the rest read.
CReservations::EAccess AccessOf(const std::shared_ptr<cnt::array_t<char>>& cdb) {
    using EAccess = CReservations::EAccess;
    const unsigned char opcode = OpcodeOf(cdb);
    switch (opcode) {
        case 0x03:  // REQUEST SENSE
        case 0x12:  // INQUIRY
        case 0xA0:  // REPORT LUNS
            return EAccess::Unrestricted;
        case 0x00:  // TEST UNIT READY
        case 0x25:  // READ CAPACITY (10)
        case 0x5E:  // PERSISTENT RESERVE IN
        case 0xA3:  // MAINTENANCE IN
            return EAccess::Status;
        case 0x9E:  // SERVICE ACTION IN (16): READ CAPACITY (16) reports, GET LBA STATUS reads
            return (CdbByte(cdb, 1) & 0x1F) == 0x10 ? EAccess::Status : EAccess::Read;
        case 0x16:  // RESERVE (6)
        case 0x17:  // RELEASE (6)
        case 0x56:  // RESERVE (10)
        case 0x57:  // RELEASE (10)
            return EAccess::ReserveRelease;
        case 0x5F:
            return EAccess::PersistentReserveOut;
        case 0x15:  // MODE SELECT (6)
        case 0x55:  // MODE SELECT (10)
        case 0x35:  // SYNCHRONIZE CACHE (10)
        case 0x91:  // SYNCHRONIZE CACHE (16)
            return EAccess::Write;
        default:
            return ChangesTheMedium(opcode) ? EAccess::Write : EAccess::Read;
    }
}

std::string HexOpcode(unsigned char opcode) {
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", opcode);
    return text;
}

// The LUN as operators read it: the unit's number, or the raw field of an address that
// reaches no unit.
std::string LunText(unsigned long lunField) {
    unsigned long lun = 0;
    return scsi::CLUNList::DecodeLun(lunField, lun) ? util::str(lun)
                                                    : "0x" + util::hexstr64(lunField);
}

// One error line: text (a sentence), who sent the command when known, then the exception.
void LogFailure(const std::string& text, const std::string& who, const std::exception& e) {
    if (who.empty() || text.empty() || text.back() != '.') {
        IscsiLog().err(text, e);
        return;
    }
    IscsiLog().err(text.substr(0, text.size() - 1) + " (" + who + ").", e);
}

void LogCommandFailure(const std::shared_ptr<cnt::array_t<char>>& cdb,
                       unsigned long lunField,
                       const std::string& who,
                       const std::exception& e) {
    const std::string opcode = cdb && !cdb->empty() ? HexOpcode(OpcodeOf(cdb)) : "none";
    LogFailure(util::str_format("SCSI command [%1] for logical unit [%2] failed.",
                                {opcode, LunText(lunField)}),
               who, e);
}

// Logs a failure once and returns the SCSI error it is answered with.
CScsiExc MapFailure(const SFailureMapping& mapping,
                    const std::shared_ptr<cnt::array_t<char>>& cdb,
                    unsigned long lunField,
                    const std::string& who,
                    const std::exception& e) {
    if (mapping.Text == nullptr) {
        LogCommandFailure(cdb, lunField, who, e);
        return CScsiExc(mapping.Kind);
    }
    const std::string text = util::str_format(mapping.Text, {LunText(lunField)});
    LogFailure(text, who, e);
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

// deviceType: peripheral qualifier and device type, 0 for a direct-access block device.
// SPC-4 6.6.2: version 6, response data format 2 with HISUP, TRMTSK clear (obsolete since
// SPC-3), CMDQUE set (commands of a session run side by side), and the standards the device
// conforms to (SPC-4 table 142, no particular revision claimed).
std::shared_ptr<cnt::array_t<char>> MakeStandardInquiryData(
    unsigned char deviceType = 0x00,
    const CIscsiTarget::SLunIdentity& identity = {kVendorId, kProductId, kRevisionLevel, "", ""}) {
    CStandardInquiryData inquiry;
    inquiry.Set<FDeviceType>(deviceType);
    inquiry.Set<FVersion>(0x06);    // SPC-4
    inquiry.Set<FInqFlags1>(0x12);  // HISUP, response data format 2
    inquiry.Set<FInqFlags2>(0x10);  // TPGS 01b: implicit asymmetric access (SPC-4 5.15)
    inquiry.Set<FAdditionalLength>(CStandardInquiryData::Size() - 5);
    inquiry.Set<FInqFlags4>(0x02);  // CMDQUE
    inquiry.SetText<FVendorID>(identity.Vendor);
    inquiry.SetText<FProductID>(identity.Product);
    inquiry.SetText<FRevisionLevel>(identity.Revision);
    inquiry.Set<FVersionDescription1>(0x00A0);  // SAM-5
    inquiry.Set<FVersionDescription2>(0x0960);  // iSCSI
    inquiry.Set<FVersionDescription3>(0x0460);  // SPC-4
    inquiry.Set<FVersionDescription4>(0x04C0);  // SBC-3
    return inquiry.Serialize();
}

// REQUEST SENSE parameter data (SPC-4 4.5.2, 4.5.3): fixed format (18 bytes) or descriptor
// format (8 bytes, no descriptors) for the condition, NO SENSE without one.
std::shared_ptr<cnt::array_t<char>> MakeRequestSenseData(
    std::optional<CScsiExc::EScsiError> condition, bool descriptorFormat) {
    unsigned char key = 0;
    unsigned char asc = 0;
    unsigned char ascq = 0;
    if (condition) {
        const CScsiExc::SSenseCode code = CScsiExc::GetSense(*condition);
        key = code.SenseKey;
        asc = code.Asc;
        ascq = code.Ascq;
    }
    if (descriptorFormat) {
        const char bytes[8] = {
            0x72, static_cast<char>(key), static_cast<char>(asc), static_cast<char>(ascq), 0, 0, 0,
            0};
        return std::make_shared<cnt::array_t<char>>(bytes, sizeof(bytes));
    }
    char bytes[18] = {0x70, 0, static_cast<char>(key), 0, 0, 0, 0, 10};
    bytes[12] = static_cast<char>(asc);
    bytes[13] = static_cast<char>(ascq);
    return std::make_shared<cnt::array_t<char>>(bytes, sizeof(bytes));
}

// VPD 0x00 (SPC-3 7.6.10): the pages of this unit in ascending order; Logical Block
// Provisioning only for a unit that can unmap.
std::shared_ptr<cnt::array_t<char>> MakeSupportedVpdPages(bool canUnmap) {
    static const unsigned char kPages[] = {0x00, 0x80, 0x83, 0xB0, 0xB1, 0xB2};
    const std::size_t count = canUnmap ? sizeof(kPages) : sizeof(kPages) - 1;
    CVpdPageHeader header;
    header.Set<FCodePage>(0x00);
    header.Set<FPageLength>(count);
    auto buffer = header.Serialize();
    buffer->append(reinterpret_cast<const char*>(kPages), count);
    return buffer;
}

std::shared_ptr<cnt::array_t<char>> MakeUnitSerialNumberPage(const std::string& serial) {
    CUnitSerialNumberPage page;
    page.Set<FCodePage>(0x80);
    page.Set<FPageLength>(serial.size());
    page.SetText<FProductSerialNumber>(serial);
    return page.Serialize();
}

// VPD 0x83 (SPC-4 7.8.6): the unit's designator (after the T10 vendor identification,
// blank-padded to its eight characters), then those of the target port the command came
// through: its relative target port identifier and its target port group, both the tag of its
// portal group.
std::shared_ptr<cnt::array_t<char>> MakeDeviceIdentificationPage(const std::string& vendor,
                                                                 const std::string& serial,
                                                                 std::uint16_t portalGroupTag) {
    std::string designator = vendor.substr(0, 8);
    designator.resize(8, ' ');
    designator += serial;
    CDeviceIdentificationPage page;
    page.Set<FCodePage>(0x83);
    page.Set<FCodeSet>(0x01);
    page.Set<FAssociation>(0x01);  // the logical unit; T10 vendor ID based
    page.Set<FIndetifierLength>(designator.size());
    page.SetText<FIndetifier>(designator);
    auto buffer = page.Serialize();
    buffer->resize(8 + designator.size());  // the header and the one descriptor
    const auto tagHigh = static_cast<char>(portalGroupTag >> 8);
    const auto tagLow = static_cast<char>(portalGroupTag & 0xFF);
    // Protocol identifier iSCSI (5), binary; PIV set, associated with the target port;
    // designator types 4 (relative target port) and 5 (target port group).
    const char relativePort[] = {0x51, static_cast<char>(0x94), 0, 4, 0, 0, tagHigh, tagLow};
    const char portGroup[] = {0x51, static_cast<char>(0x95), 0, 4, 0, 0, tagHigh, tagLow};
    buffer->append(relativePort, sizeof(relativePort));
    buffer->append(portGroup, sizeof(portGroup));
    (*buffer)[2] = static_cast<char>((buffer->size() - 4) >> 8);
    (*buffer)[3] = static_cast<char>((buffer->size() - 4) & 0xFF);
    return buffer;
}

// The code of an asymmetric access state in REPORT TARGET PORT GROUPS (SPC-4 6.36.2).
unsigned char AccessStateCode(EAccessState state) {
    switch (state) {
        case EAccessState::ActiveOptimized:
            return 0x0;
        case EAccessState::ActiveNonOptimized:
            return 0x1;
        case EAccessState::Standby:
            return 0x2;
        case EAccessState::Unavailable:
            return 0x3;
        case EAccessState::Transitioning:
            return 0xF;
    }
    return 0x0;
}

template <class Page, class Init>
std::shared_ptr<cnt::array_t<char>> MakeOneModePage(Init init,
                                                    const std::shared_ptr<ILunDevice>& unit,
                                                    bool writeProtected) {
    Page page;
    init(page);
    return MakeModeResponse(page, unit, writeProtected);
}

std::shared_ptr<cnt::array_t<char>> MakeAllModePages(const std::shared_ptr<ILunDevice>& unit,
                                                     bool writeProtected) {
    CDisconnectReconnectPage reconnect;
    CFormatDevicePage format;
    CRigidDiskGeometryPage geometry;
    CCachingPage caching;
    CControlModePage control;
    CInformationalExceptionsPage exceptions;
    InitReconnectModePage(reconnect);
    InitDeviceModePage(format);
    InitRigidDiskGeoModePage(geometry, unit);
    InitCachingModePage(caching, HasVolatileCache(*unit));
    InitControlModePage(control);
    InitIECModePage(exceptions);

    constexpr std::size_t kSize = CModeParameterHeader::Size() + CDisconnectReconnectPage::Size() +
                                  CFormatDevicePage::Size() + CRigidDiskGeometryPage::Size() +
                                  CCachingPage::Size() + CControlModePage::Size() +
                                  CInformationalExceptionsPage::Size();
    static_assert(kSize == 120);
    auto buffer = std::make_shared<cnt::array_t<char>>();
    buffer->reserve(kSize);
    MakeModeHeader(kSize - 1, unit, writeProtected).AppendTo(*buffer);
    reconnect.AppendTo(*buffer);
    format.AppendTo(*buffer);
    geometry.AppendTo(*buffer);
    caching.AppendTo(*buffer);
    control.AppendTo(*buffer);
    exceptions.AppendTo(*buffer);
    return buffer;
}

// The same mode parameter list under the header of MODE SENSE (10) (SPC-3 7.4.3): the block
// descriptor and the pages follow the longer header unchanged.
std::shared_ptr<cnt::array_t<char>> ToModeSense10(const cnt::array_t<char>& sense6) {
    CModeParameterHeader header6;
    constexpr std::size_t kHeader6 = 4;
    std::memcpy(header6.Data(), sense6.data(), CModeParameterHeader::Size());
    const std::size_t total = sense6.size() - kHeader6 + 8;
    CModeParameterHeader10 header;
    header.Set<FModeDataLength16>(total - 2);
    header.Set<FMediumType>(header6.Get<FMediumType>());
    header.Set<FDeviceSpecificParameter>(header6.Get<FDeviceSpecificParameter>());
    header.Set<FBlockDescriptorLength16>(header6.Get<FBlockDescriptorLength>());
    header.Set<FBlocksNum>(header6.Get<FBlocksNum>());
    header.Set<FBlockSize>(header6.Get<FBlockSize>());
    auto buffer = header.Serialize();
    buffer->append(sense6.data() + CModeParameterHeader::Size(),
                   sense6.size() - CModeParameterHeader::Size());
    return buffer;
}

// Page control of MODE SENSE (SPC-4 6.11): current, changeable, default and saved values.
constexpr unsigned int kCurrentValues = 0;
constexpr unsigned int kChangeableValues = 1;
constexpr unsigned int kDefaultValues = 2;
constexpr unsigned int kSavedValues = 3;
constexpr unsigned int kCachingPage = 0x08;
constexpr unsigned int kControlPage = 0x0A;
constexpr unsigned char kWce = 0x04;  // byte 2 of the caching page (SBC-3 6.4.5)
constexpr unsigned char kSwp = 0x08;  // byte 4 of the control page (SPC-4 7.5.8)
constexpr std::size_t kModeHeader6 = 4;
constexpr std::size_t kModeBlockDescriptor = 8;

// The offset of the page with this code in a mode parameter list of MODE SENSE (6), or 0.
std::size_t FindModePage(const cnt::array_t<char>& list, unsigned int code) {
    for (std::size_t at = kModeHeader6 + kModeBlockDescriptor; at + 2 <= list.size();
         at += 2 + static_cast<unsigned char>(list[at + 1])) {
        if ((static_cast<unsigned char>(list[at]) & 0x3F) == code) {
            return at;
        }
    }
    return 0;
}

// Sets the values of the page control in a mode parameter list of MODE SENSE (6) built with
// the fixed values: the unit's SWP and WCE for current values, the defaults for default
// values, and for changeable values a mask of the fields MODE SELECT may change (SPC-4 6.11.2).
void ApplyModeValues(cnt::array_t<char>& list,
                     unsigned int pageControl,
                     const CModeSettings& settings,
                     bool volatileCache) {
    if (pageControl == kChangeableValues) {
        std::fill(list.data() + kModeHeader6, list.data() + kModeHeader6 + kModeBlockDescriptor, 0);
    }
    for (std::size_t at = kModeHeader6 + kModeBlockDescriptor; at + 2 <= list.size();) {
        char* page = list.data() + at;
        const unsigned int code = static_cast<unsigned char>(page[0]) & 0x3F;
        const std::size_t length = static_cast<unsigned char>(page[1]);
        if (pageControl == kChangeableValues) {
            std::fill(page + 2, page + 2 + length, 0);
            if (code == kControlPage) {
                page[4] = static_cast<char>(kSwp);
            } else if (code == kCachingPage && volatileCache) {
                page[2] = static_cast<char>(kWce);
            }
        } else {
            const bool current = pageControl == kCurrentValues;
            if (code == kControlPage) {
                const bool swp = current && settings.SoftwareWriteProtect();
                page[4] = static_cast<char>((page[4] & ~kSwp) | (swp ? kSwp : 0));
            } else if (code == kCachingPage) {
                const bool wce = volatileCache && (!current || settings.WriteCacheEnabled());
                page[2] = static_cast<char>((page[2] & ~kWce) | (wce ? kWce : 0));
            }
        }
        at += 2 + length;
    }
}

// Parameter data is cut to the CDB's allocation length (SPC-3 4.3.4.6).
std::shared_ptr<cnt::array_t<char>> CutTo(std::shared_ptr<cnt::array_t<char>> data,
                                          std::uint64_t allocationLength) {
    if (data->size() > allocationLength) {
        data->resize(static_cast<std::size_t>(allocationLength));
    }
    return data;
}

// RDPROTECT, WRPROTECT and VRPROTECT (bits 7-5 of byte 1, SBC-3 4.18): no unit keeps
// protection information, so any non-zero value asks for what does not exist.
void CheckNoProtection(unsigned int flags) {
    if ((flags >> 5) != 0) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Protection field [%1] set on a unit without protection information.",
                       util::str(flags >> 5));
    }
}

// The asynchronous unit behind a LUN, or null for a unit of the host's that blocks. The
// adapter is the library's own object, which CIscsiTarget puts in place of an asynchronous
// unit, so no host's wrapper can stand between.
CAsyncLunAdapter* AsAsync(ILunDevice& unit) {
    return dynamic_cast<CAsyncLunAdapter*>(&unit);
}

// Whether the unit deallocates, as it says now.
bool CanUnmap(ILunDevice& unit) {
    return unit.GetCapabilities().canUnmap;
}

// The most blocks of one WRITE ATOMIC (16): 1 MiB.
std::uint64_t MaxAtomicBlocks(std::uint64_t blockSize) {
    return std::max<std::uint64_t>(1, (1ULL << 20) / blockSize);
}

// COMPARE AND WRITE carries twice its blocks; both halves stay within one transfer's limit.
// Below the field's 255, so that initiators probing one block beyond the limit can say so.
// A unit that compares and writes itself may take less (librbd: one 512-byte sector).
std::uint64_t MaxCompareAndWriteBlocks(ILunDevice& unit, std::uint64_t blockSize) {
    const std::uint64_t most =
        std::min<std::uint64_t>(128, CScsiDevice::kMaxTransferBytes / 2 / blockSize);
    if (auto* async = AsAsync(unit)) {
        const SAsyncLunInfo info = async->GetInfo();
        if (info.AtomicCompareAndWrite && info.MaxCompareAndWriteBytes != 0) {
            return std::min<std::uint64_t>(most, info.MaxCompareAndWriteBytes / blockSize);
        }
    }
    return most;
}

// The blocks a COMPARE AND WRITE names, once its CDB and its data agree with each other, the
// unit and the limit.
struct SCompareAndWrite {
    std::uint64_t Lba = 0;
    std::uint64_t Count = 0;
    bool ForceUnitAccess = false;
};

SCompareAndWrite ParseCompareAndWrite(io::io_dev_t& cdb,
                                      ILunDevice& unit,
                                      std::uint64_t blockSize,
                                      std::uint64_t blockCount,
                                      const std::shared_ptr<cnt::array_t<char>>& data) {
    CCompareAndWriteCdb fields;
    fields.Parse(cdb);
    CheckNoProtection(static_cast<unsigned int>(fields.Get<FFlags>()));
    SCompareAndWrite parsed;
    parsed.Lba = fields.Get<FLogicalBlockAddress64>();
    parsed.Count = fields.Get<FNumberOfBlocks8>();
    parsed.ForceUnitAccess = (fields.Get<FFlags>() & kFua) != 0;
    const std::uint64_t most = MaxCompareAndWriteBlocks(unit, blockSize);
    if (parsed.Count > most) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "COMPARE AND WRITE of [%1] blocks is beyond the limit of [%2].",
                       util::str(parsed.Count), util::str(most));
    }
    CheckLbaRange(parsed.Lba, parsed.Count, blockCount);
    // The Data-Out holds the blocks to compare, then the blocks to write; any other length
    // contradicts the CDB.
    const std::size_t got = data ? data->size() : 0;
    if (got != 2 * parsed.Count * blockSize) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "COMPARE AND WRITE of [%1] blocks with [%2] bytes of data.",
                       util::str(parsed.Count), util::str(got));
    }
    return parsed;
}

// The offset of the first of count bytes from byte offset on of the unit that differs from
// expected, or count when all are equal. Reads in pieces, so memory stays bounded.
std::uint64_t FindMismatch(ILunDevice& unit,
                           std::uint64_t offset,
                           const char* expected,
                           std::uint64_t count,
                           std::uint64_t blockSize) {
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize) * blockSize;
    std::vector<char> stored(static_cast<std::size_t>(std::min(chunk, count)));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(chunk, count - done);
        unit.Read(stored.data(), offset + done, n);
        const auto differ = std::mismatch(stored.data(), stored.data() + n, expected + done);
        if (differ.first != stored.data() + n) {
            return done + static_cast<std::uint64_t>(differ.first - stored.data());
        }
        done += n;
    }
    return count;
}

// GET LBA STATUS looks at this much of a unit at most per command.
constexpr std::uint64_t kStatusScanBytes = 16ULL << 20;

struct SBlockStatus {
    std::uint64_t Lba;
    std::uint64_t Count;
    bool Deallocated;  // reads as zeros
};

// Runs of blocks from lba on that read as zeros or not, over count blocks at most and in at
// most `most` runs; reads in pieces, so memory stays bounded.
std::vector<SBlockStatus> ScanBlockStatus(ILunDevice& unit,
                                          std::uint64_t lba,
                                          std::uint64_t count,
                                          std::uint64_t blockSize,
                                          std::size_t most) {
    std::vector<SBlockStatus> runs;
    const std::uint64_t chunkBlocks = std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize);
    std::vector<char> buffer(static_cast<std::size_t>(std::min(chunkBlocks, count) * blockSize));
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(chunkBlocks, count - done);
        unit.Read(buffer.data(), (lba + done) * blockSize, n * blockSize);
        for (std::uint64_t i = 0; i < n; ++i) {
            const char* block = buffer.data() + i * blockSize;
            const bool zeros = std::all_of(block, block + blockSize, [](char c) { return c == 0; });
            if (!runs.empty() && runs.back().Deallocated == zeros &&
                runs.back().Count < 0xFFFFFFFF) {
                ++runs.back().Count;
                continue;
            }
            if (runs.size() == most) {
                return runs;
            }
            runs.push_back({lba + done + i, 1, zeros});
        }
        done += n;
    }
    return runs;
}

CScsiDevice::SBlockRange ParseBlock10(io::io_dev_t& cdb) {
    CBlock10Cdb fields;
    fields.Parse(cdb);
    return {fields.Get<FLogicalBlockAddress>(), fields.Get<FTransferLength>(),
            static_cast<unsigned int>(fields.Get<FFlags>())};
}

CScsiDevice::SBlockRange ParseBlock6(io::io_dev_t& cdb) {
    CBlock6Cdb fields;
    fields.Parse(cdb);
    const std::uint64_t length = fields.Get<FTransferLength8>();
    // SBC-3 5.6: the top three bits of byte 1 are reserved; a length of 0 means 256 blocks.
    return {fields.Get<FLogicalBlockAddress21>() & 0x1FFFFF, length == 0 ? 256 : length, 0};
}

CScsiDevice::SBlockRange ParseBlock12(io::io_dev_t& cdb) {
    CBlock12Cdb fields;
    fields.Parse(cdb);
    return {fields.Get<FLogicalBlockAddress>(), fields.Get<FTransferLength32>(),
            static_cast<unsigned int>(fields.Get<FFlags>())};
}

// WRITE ATOMIC (16) (SBC-4 5.48): the transfer length is 16 bits, in bytes 12-13.
CScsiDevice::SBlockRange ParseAtomic16(io::io_dev_t& cdb) {
    CBlock16Cdb fields;
    fields.Parse(cdb);
    return {fields.Get<FLogicalBlockAddress64>(), fields.Get<FTransferLength32>() & 0xFFFF,
            static_cast<unsigned int>(fields.Get<FFlags>())};
}

// The writes whose Expected Data Transfer Length may differ from what their CDB transfers: the
// data received is written in whole blocks and the difference is a residual.
bool TakesResiduals(unsigned char opcode) {
    switch (opcode) {
        case 0x0A:  // WRITE (6)
        case 0x2A:  // WRITE (10)
        case 0xAA:  // WRITE (12)
        case 0x8A:  // WRITE (16)
        case 0x2E:  // WRITE AND VERIFY (10)
        case 0xAE:  // WRITE AND VERIFY (12)
        case 0x8E:  // WRITE AND VERIFY (16)
            return true;
        default:
            return false;
    }
}

// The width bytes of the CDB from at on, big-endian.
std::uint64_t CdbField(const std::shared_ptr<cnt::array_t<char>>& cdb,
                       std::size_t at,
                       std::size_t width) {
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i) {
        value = (value << 8) | CdbByte(cdb, at + i);
    }
    return value;
}

// Where the transfer length of one of those sits in its CDB: offset and width (big-endian).
std::pair<std::size_t, std::size_t> TransferLengthField(unsigned char opcode) {
    switch (opcode) {
        case 0x0A:
            return {4, 1};
        case 0x2A:
        case 0x2E:
            return {7, 2};
        case 0xAA:
        case 0xAE:
            return {6, 4};
        default:
            return {10, 4};
    }
}

// The transfer length of one of those, and the same written back (big-endian in place).
std::uint64_t TransferLengthOf(const std::shared_ptr<cnt::array_t<char>>& cdb) {
    const auto [at, width] = TransferLengthField(OpcodeOf(cdb));
    const std::uint64_t length = CdbField(cdb, at, width);
    return OpcodeOf(cdb) == 0x0A && length == 0 ? 256 : length;  // WRITE (6): 0 means 256
}

std::uint64_t LbaOf(const std::shared_ptr<cnt::array_t<char>>& cdb) {
    switch (OpcodeOf(cdb)) {
        case 0x0A:
            return CdbField(cdb, 1, 3) & 0x1FFFFF;
        case 0x8A:
        case 0x8E:
            return CdbField(cdb, 2, 8);
        default:
            return CdbField(cdb, 2, 4);
    }
}

void SetTransferLength(cnt::array_t<char>& cdb, std::uint64_t blocks) {
    const auto [at, width] = TransferLengthField(static_cast<unsigned char>(cdb[0]));
    for (std::size_t i = 0; i < width && at + i < cdb.size(); ++i) {
        cdb[at + i] = static_cast<char>((blocks >> (8 * (width - 1 - i))) & 0xFF);
    }
}

CScsiDevice::SBlockRange ParseBlock16(io::io_dev_t& cdb) {
    CBlock16Cdb fields;
    fields.Parse(cdb);
    return {fields.Get<FLogicalBlockAddress64>(), fields.Get<FTransferLength32>(),
            static_cast<unsigned int>(fields.Get<FFlags>())};
}

}  // namespace

// The command set. Every other opcode is refused with INVALID COMMAND OPERATION CODE.
SScsiCommandResponse CScsiDevice::ExecuteScsiCommandImpl(Buffer cdb,
                                                         Buffer data,
                                                         unsigned long lun,
                                                         const SItNexus& nexus) {
    if (!cdb) {
        throw exc::CRuntimeExc("No CDB.");
    }
    io::mem_dev_t c(cdb);  // on the stack: parsing a CDB allocates nothing
    unsigned char opcode = 0;
    io::detail::read_from_device(c, opcode);
    // clang-format off
    switch (opcode) {
        case 0x00: return TestUnitReady();                                // TEST UNIT READY
        case 0x03: return RequestSense(c, lun, nexus);                    // REQUEST SENSE
        case 0x08: return Read(ParseBlock6(c), lun);                      // READ (6)
        case 0x0A: return Write(ParseBlock6(c), lun, data);               // WRITE (6)
        case 0x12: return Inquiry(c, lun, nexus);                         // INQUIRY
        case 0x16:                                                        // RESERVE (6)
        case 0x17:                                                        // RELEASE (6)
        case 0x56:                                                        // RESERVE (10)
        case 0x57: return ReserveOrRelease(opcode, cdb, lun, nexus);      // RELEASE (10)
        case 0x15: return ModeSelect(false, cdb, lun, nexus, data);       // MODE SELECT (6)
        case 0x1A: return ModeSense(c, lun);                              // MODE SENSE (6)
        case 0x25: return ReadCapacity10(lun);                            // READ CAPACITY (10)
        case 0x28: return Read(ParseBlock10(c), lun);                     // READ (10)
        case 0x2A: return Write(ParseBlock10(c), lun, data);              // WRITE (10)
        case 0x2E: return WriteAndVerifyBlocks(ParseBlock10(c), lun, data);  // WRITE AND VERIFY (10)
        case 0x2F: return VerifyBlocks(ParseBlock10(c), lun, data);       // VERIFY (10)
        case 0x34: return PreFetch(ParseBlock10(c), lun);                 // PRE-FETCH (10)
        case 0x37: return ReadDefectData(cdb, false);                     // READ DEFECT DATA (10)
        case 0x35: return SynchronizeCache10(c, lun);                     // SYNCHRONIZE CACHE (10)
        case 0x41: return WriteSame10(c, lun, data);                      // WRITE SAME (10)
        case 0x42: return Unmap(c, lun, data);                            // UNMAP
        case 0x55: return ModeSelect(true, cdb, lun, nexus, data);        // MODE SELECT (10)
        case 0x5A: return ModeSense10(c, lun);                            // MODE SENSE (10)
        case 0x5E: return PersistentReserveIn(c, lun);                    // PERSISTENT RESERVE IN
        case 0x5F: return PersistentReserveOut(c, lun, nexus, data);      // PERSISTENT RESERVE OUT
        case 0x88: return Read(ParseBlock16(c), lun);                     // READ (16)
        case 0x89: return CompareAndWrite(c, lun, data);                  // COMPARE AND WRITE
        case 0x8A: return Write(ParseBlock16(c), lun, data);              // WRITE (16)
        case 0x8B: return OrWrite(ParseBlock16(c), lun, data);            // ORWRITE (16)
        case 0x8E: return WriteAndVerifyBlocks(ParseBlock16(c), lun, data);  // WRITE AND VERIFY (16)
        case 0x8F: return VerifyBlocks(ParseBlock16(c), lun, data);       // VERIFY (16)
        case 0x90: return PreFetch(ParseBlock16(c), lun);                 // PRE-FETCH (16)
        case 0x91: return SynchronizeCache16(c, lun);                     // SYNCHRONIZE CACHE (16)
        case 0x93: return WriteSame16(c, lun, data);                      // WRITE SAME (16)
        case 0x9C: return WriteAtomic(ParseAtomic16(c), lun, data);       // WRITE ATOMIC (16)
        case 0x9E: return ServiceActionIn16(c, lun);                      // SERVICE ACTION IN (16)
        case 0xA0: return ReportLuns(c, nexus);                           // REPORT LUNS
        case 0xA3: return MaintenanceIn(c, lun);                          // MAINTENANCE IN
        case 0xA8: return Read(ParseBlock12(c), lun);                     // READ (12)
        case 0xAA: return Write(ParseBlock12(c), lun, data);              // WRITE (12)
        case 0xAE: return WriteAndVerifyBlocks(ParseBlock12(c), lun, data);  // WRITE AND VERIFY (12)
        case 0xAF: return VerifyBlocks(ParseBlock12(c), lun, data);       // VERIFY (12)
        case 0xB7: return ReadDefectData(cdb, true);                      // READ DEFECT DATA (12)
        default: UnknownScsi();
    }
    // clang-format on
}

CScsiDevice::CScsiDevice(std::shared_ptr<CIscsiTarget> target,
                         std::shared_ptr<const IScsiSession> session,
                         std::shared_ptr<const CTargetPortGroups> groups)
    : m_Target(std::move(target)),
      m_Session(std::move(session)),
      m_Groups(groups ? std::move(groups) : std::make_shared<const CTargetPortGroups>()) {}

CScsiDevice::~CScsiDevice() {
    for (const auto& attached : m_Attached) {
        attached.second.Target->Detach(attached.second.Nexus);
        for (const auto& unit : attached.second.Units) {
            unit.second.Attentions->Detach(attached.second.Nexus);
            // The nexus ends: its RESERVE reservation goes with it (SPC-2 5.5.1).
            unit.second.Reservations->NexusLost(attached.second.Nexus);
        }
    }
}

void CScsiDevice::Attach(const SItNexus& nexus) {
    std::list<unsigned long> luns;
    m_Target->EnumLuns(luns);
    SharedFor(nexus, nullptr, 0);
    for (const unsigned long lun : luns) {
        if (const auto unit = FindUnit(lun)) {
            SharedFor(nexus, unit, lun);
        }
    }
}

CScsiDevice::SShared CScsiDevice::SharedFor(const SItNexus& nexus,
                                            const std::shared_ptr<ILunDevice>& unit,
                                            unsigned long lun) {
    std::lock_guard<std::mutex> lock(m_AttachedMutex);
    auto found = m_Attached.find(nexus.Key());
    if (found == m_Attached.end()) {
        SAttached attached;
        attached.Nexus = nexus;
        attached.Target = CUnitAttentions::ForTarget(m_Target);
        attached.Target->Attach(nexus);
        found = m_Attached.emplace(nexus.Key(), std::move(attached)).first;
    }
    SShared shared{{}, found->second.Target};
    if (!unit) {
        return shared;
    }
    SUnitState& entry = found->second.Units[unit.get()];
    if (entry.Unit.lock() != unit) {  // first command to the unit, or a new unit at its address
        if (entry.Attentions) {
            entry.Attentions->Detach(nexus);
        }
        entry.Unit = unit;
        entry.Attentions = CUnitAttentions::ForUnit(unit);
        entry.Attentions->Attach(nexus);
        entry.Reservations = CReservations::ForLun(*m_Target, lun, unit);
        entry.Mode = CModeSettings::ForUnit(unit);
    }
    shared.Unit = entry;
    return shared;
}

void CScsiDevice::TrimToReceived(Buffer& cdb, Buffer& data, unsigned long lunField) const {
    const unsigned char opcode = OpcodeOf(cdb);
    if (!TakesResiduals(opcode)) {
        return;
    }
    unsigned long lun = 0;
    const auto unit = scsi::CLUNList::DecodeLun(lunField, lun) ? FindUnit(lun) : nullptr;
    if (!unit || unit->GetBlockSize() <= 0) {
        return;  // answered as it is
    }
    const std::uint64_t blockSize = static_cast<std::uint64_t>(unit->GetBlockSize());
    const std::uint64_t count = TransferLengthOf(cdb);
    const std::uint64_t have = data ? data->size() : 0;
    // A command beyond the transfer limit or the end of the unit is refused as it is.
    const std::uint64_t lba = LbaOf(cdb);
    const std::uint64_t blockCount = unit->GetSize() / blockSize;
    if (have == count * blockSize || count > CScsiDevice::kMaxTransferBytes / blockSize ||
        lba > blockCount || count > blockCount - lba) {
        return;
    }
    // The whole blocks received, never more than the command names (SAM-5 5.4.3; RFC 3720
    // 10.4.1): the rest is the residual the session reports.
    const std::uint64_t blocks = std::min(count, have / blockSize);
    auto trimmed = std::make_shared<cnt::array_t<char>>(cdb->data(), cdb->size());
    if (opcode == 0x0A && blocks == 0) {
        // WRITE (6) cannot say zero blocks (0 means 256): the same as WRITE (10) of none.
        auto none = std::make_shared<cnt::array_t<char>>(std::max<std::size_t>(cdb->size(), 10));
        (*none)[0] = 0x2A;
        (*none)[3] = static_cast<char>(CdbByte(cdb, 1) & 0x1F);
        (*none)[4] = static_cast<char>(CdbByte(cdb, 2));
        (*none)[5] = static_cast<char>(CdbByte(cdb, 3));
        trimmed = none;
    } else {
        SetTransferLength(*trimmed, blocks);
    }
    cdb = std::move(trimmed);
    const std::size_t keep = static_cast<std::size_t>(blocks * blockSize);
    data = keep == 0 ? nullptr : std::make_shared<cnt::array_t<char>>(data->data(), keep);
}

CIscsiTarget::SLunIdentity CScsiDevice::IdentityOf(unsigned long lun) const {
    CIscsiTarget::SLunIdentity identity = m_Target->FindLun(lun).Identity;
    auto fill = [](std::string& field, const std::string& value) {
        if (field.empty()) {
            field = value;
        }
    };
    fill(identity.Vendor, kVendorId);
    fill(identity.Product, kProductId);
    fill(identity.Revision, kRevisionLevel);
    fill(identity.Serial, MakeUnitSerial(m_Target->GetTargetName(), lun));
    fill(identity.Designator, identity.Serial);
    return identity;
}

namespace {

CIoCounters::EKind KindOf(unsigned char opcode) {
    switch (opcode) {
        case 0x08:  // READ (6), (10), (16), (12)
        case 0x28:
        case 0x88:
        case 0xA8:
            return CIoCounters::EKind::Read;
        case 0x0A:  // WRITE (6), (10), (16), (12)
        case 0x2A:
        case 0x8A:
        case 0xAA:
        case 0x2E:  // WRITE AND VERIFY (10), (16), (12)
        case 0x8E:
        case 0xAE:
        case 0x41:  // WRITE SAME (10), (16)
        case 0x93:
        case 0x89:  // COMPARE AND WRITE
            return CIoCounters::EKind::Write;
        default:
            return CIoCounters::EKind::Other;
    }
}

}  // namespace

SScsiCommandResponse CScsiDevice::ExecuteScsiCommand(std::shared_ptr<cnt::array_t<char>> cdb,
                                                     std::shared_ptr<cnt::array_t<char>> data,
                                                     unsigned long lunField,
                                                     const SItNexus& nexus) {
    TrimToReceived(cdb, data, lunField);
    const auto started = std::chrono::steady_clock::now();
    const unsigned char opcode = OpcodeOf(cdb);
    // The unit stays in the target, and so reachable by this command, until EndCommand, even
    // when it is removed meanwhile.
    unsigned long lun = 0;
    CIscsiTarget::SLun unit;
    const bool held = opcode != kReportLuns && scsi::CLUNList::DecodeLun(lunField, lun) &&
                      m_Target->BeginCommand(lun, unit);
    CIoCounters* const session = m_Session ? m_Session->GetCounters().get() : nullptr;
    if (held) {
        unit.Counters->Start();
    }
    if (session) {
        session->Start();
    }
    const std::uint64_t written = data ? data->size() : 0;
    SScsiCommandResponse response =
        Answer(cdb, std::move(data), lunField, nexus, held ? &unit : nullptr);
    const CIoCounters::EKind kind = KindOf(opcode);
    const std::uint64_t bytes = kind == CIoCounters::EKind::Read
                                    ? (response.Data ? response.Data->size() : 0)
                                : kind == CIoCounters::EKind::Write ? written
                                                                    : 0;
    const bool failed = response.Status != SScsiCommandResponse::kGood;
    const auto latencyUs =
        static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                       std::chrono::steady_clock::now() - started)
                                       .count());
    if (session) {
        session->Finish(kind, bytes, failed, latencyUs);
    }
    if (held) {
        unit.Counters->Finish(kind, bytes, failed, latencyUs);
        unit = CIscsiTarget::SLun{};  // the command's reference goes before the target's
        m_Target->EndCommand(lun);
    }
    return response;
}

SScsiCommandResponse CScsiDevice::Answer(const Buffer& cdb,
                                         Buffer data,
                                         unsigned long lunField,
                                         const SItNexus& nexus,
                                         const CIscsiTarget::SLun* held) {
    const unsigned char opcode = OpcodeOf(cdb);
    const SFailureMapping mapping = FailureMapping(opcode, CdbByte(cdb, 1) & 0x1F);
    bool admitted = false;  // the errors of Admit are answered as they are
    try {
        unsigned long lun = 0;
        if (auto answer = Admit(cdb, lunField, nexus, lun, held)) {
            return *answer;
        }
        admitted = true;
        return ExecuteScsiCommandImpl(cdb, std::move(data), lun, nexus);
    } catch (const CScsiExc& e) {
        if (!admitted || !mapping.ReplacesScsiErrors) {
            if (e.GetError() != CScsiExc::ReservationConflict) {
                LogCommandFailure(cdb, lunField, Who(), e);
            }
            return SScsiCommandResponse::CreateError(e);
        }
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lunField, Who(), e));
    } catch (const std::exception& e) {
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lunField, Who(), e));
    } catch (...) {
        // A unit may throw anything; whatever it is, the command fails and the thread goes on.
        const std::runtime_error unknown("The logical unit threw an exception of unknown type.");
        return SScsiCommandResponse::CreateError(
            MapFailure(mapping, cdb, lunField, Who(), unknown));
    }
}

bool CScsiDevice::MayBlock(unsigned long lunField) const {
    unsigned long lun = 0;
    if (!scsi::CLUNList::DecodeLun(lunField, lun)) {
        return false;
    }
    const std::shared_ptr<ILunDevice> unit = FindUnit(lun);
    try {
        return unit && unit->GetCapabilities().mayBlock;
    } catch (...) {
        return true;  // a unit that cannot say is treated as one that blocks
    }
}

bool CScsiDevice::StartAsync(std::shared_ptr<cnt::array_t<char>> cdb,
                             std::shared_ptr<cnt::array_t<char>> data,
                             unsigned long lunField,
                             const SItNexus& nexus,
                             std::function<void(SScsiCommandResponse)> deliver,
                             Resume resume) {
    TrimToReceived(cdb, data, lunField);
    // Counted and held as ExecuteScsiCommand does; the completion may come after the device is
    // gone, so it keeps what it needs itself.
    const auto started = std::chrono::steady_clock::now();
    const unsigned char opcode = OpcodeOf(cdb);
    unsigned long lun = 0;
    CIscsiTarget::SLun unit;
    const bool held = opcode != kReportLuns && scsi::CLUNList::DecodeLun(lunField, lun) &&
                      m_Target->BeginCommand(lun, unit);
    std::shared_ptr<CIoCounters> counters = held ? unit.Counters : nullptr;
    std::shared_ptr<CIoCounters> session = m_Session ? m_Session->GetCounters() : nullptr;
    for (const auto& each : {counters, session}) {
        if (each) {
            each->Start();
        }
    }
    const std::uint64_t written = data ? data->size() : 0;
    auto finish = [target = m_Target, held, lun, counters, session, opcode, written, started,
                   deliver = std::move(deliver)](SScsiCommandResponse response) {
        const CIoCounters::EKind kind = KindOf(opcode);
        const std::uint64_t bytes = kind == CIoCounters::EKind::Read
                                        ? (response.Data ? response.Data->size() : 0)
                                    : kind == CIoCounters::EKind::Write ? written
                                                                        : 0;
        const auto latencyUs =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                           std::chrono::steady_clock::now() - started)
                                           .count());
        for (const auto& each : {counters, session}) {
            if (each) {
                each->Finish(kind, bytes, response.Status != SScsiCommandResponse::kGood,
                             latencyUs);
            }
        }
        if (held) {
            target->EndCommand(lun);
        }
        deliver(std::move(response));
    };
    const bool startedAsync = StartAsyncImpl(std::move(cdb), std::move(data), lunField, nexus,
                                             finish, resume, held ? &unit : nullptr);
    unit = CIscsiTarget::SLun{};
    if (!startedAsync) {
        // The caller runs ExecuteScsiCommand, which counts and holds the command itself.
        for (const auto& each : {counters, session}) {
            if (each) {
                each->Abandon();
            }
        }
        if (held) {
            m_Target->EndCommand(lun);
        }
    }
    return startedAsync;
}

namespace {

// How a step of an asynchronous command ends it: with null for GOOD, or with the error.
using EndFn = std::function<void(const CScsiExc*)>;

// One command on an asynchronous unit, shared by its steps. The steps never touch the SCSI
// device, which may be gone when the unit completes. The command holds its unit in the target
// until it is answered (CIscsiTarget::BeginCommand), and no step runs after that, so the unit
// is not held here: its last reference never goes on one of its own threads.
struct SAsyncCommand : std::enable_shared_from_this<SAsyncCommand> {
    using Buffer = std::shared_ptr<cnt::array_t<char>>;
    using Guard = std::shared_ptr<CLbaRangeLock::CGuard>;
    using Submission = std::function<void(IAsyncLunDevice&, CUnitCompletion)>;

    CAsyncLunAdapter* Async = nullptr;
    std::shared_ptr<CLbaRangeLock> Lock;  // the unit's, for the commands that reserve blocks
    std::shared_ptr<CIscsiTarget> Target;
    std::function<void(SScsiCommandResponse)> Deliver;  // called once
    std::function<SScsiCommandResponse(const CScsiExc&)> Failed;
    CScsiDevice::Resume Resume;  // never empty

    void Good(Buffer data = nullptr) {
        Deliver(SScsiCommandResponse::CreateGood(std::move(data), nullptr));
    }
    void End(const CScsiExc* error) {
        if (error == nullptr) {
            Good();
        } else {
            Deliver(Failed(*error));
        }
    }
    EndFn Ending() {
        return [self = shared_from_this()](const CScsiExc* error) { self->End(error); };
    }
    // Submits without waiting; done gets the result on the completing thread, where it only
    // ends the command or hands the next step to Then. keep stays with the unit until then.
    void Submit(const Submission& submit, std::vector<Buffer> keep, EndFn done) {
        IAsyncLunDevice& unit = *Async->GetUnit();
        Async->Submit([&](CUnitCompletion completion) { submit(unit, std::move(completion)); },
                      std::move(keep), std::move(done));
    }
    // Runs step as the command's next step, on its loop; a command aborted meanwhile ends
    // through end without it (its answer is never sent). What step throws ends it too.
    void Then(std::function<void()> step, EndFn end) {
        Resume([step = std::move(step), end = std::move(end)](bool wanted) {
            if (!wanted) {
                const CScsiExc aborted(CScsiExc::LogicalUnitFailure, "The command was aborted.");
                end(&aborted);
                return;
            }
            Run(step, end);
        });
    }
    static void Run(const std::function<void()>& step, const EndFn& end) {
        try {
            step();
        } catch (const CScsiExc& e) {
            end(&e);
        } catch (const std::exception& e) {
            const CScsiExc failure(CScsiExc::LogicalUnitFailure, e.what());
            end(&failure);
        }
    }
    // Unmaps bytes from offset on with the reservation held, counting what was unmapped.
    void Unmap(std::uint64_t offset, std::uint64_t bytes, Guard held, EndFn end) {
        Submit([&](IAsyncLunDevice& u,
                   CUnitCompletion done) { u.SubmitUnmap(offset, bytes, std::move(done)); },
               {},
               [self = shared_from_this(), end = std::move(end), bytes,
                held = std::move(held)](const CScsiExc* error) {
                   if (error == nullptr) {
                       self->Target->CountUnmappedBytes(bytes);
                   }
                   end(error);
               });
    }
    // Runs step holding the reservation of count blocks from lba on: at once when nothing
    // conflicts, else as the next step once the conflicting reservations are gone. Nothing
    // waits; a reservation not granted within the lock's limit ends through end.
    void Reserved(std::uint64_t lba,
                  std::uint64_t count,
                  bool exclusive,
                  std::function<void(Guard)> step,
                  EndFn end) {
        auto now = CLbaRangeLock::ReserveOrQueue(
            Lock, lba, count, exclusive,
            [self = shared_from_this(), step, end](CLbaRangeLock::CGuard guard) {
                auto held = std::make_shared<CLbaRangeLock::CGuard>(std::move(guard));
                self->Then([step, held] { step(held); }, end);
            },
            [end](const CScsiExc& e) { end(&e); });
        if (now) {
            step(std::make_shared<CLbaRangeLock::CGuard>(std::move(*now)));
        }
    }
};

// Writes pattern (whole blocks) over left bytes from offset on, one pattern after the other;
// completions that come inside the submission go on in this loop, so a unit that completes
// at once never makes the stack grow.
void WriteCopies(const std::shared_ptr<SAsyncCommand>& command,
                 const SAsyncCommand::Buffer& pattern,
                 std::uint64_t offset,
                 std::uint64_t left,
                 const SAsyncCommand::Guard& held) {
    for (;;) {
        const std::uint64_t n = std::min<std::uint64_t>(left, pattern->size());
        const bool last = n == left;
        // 0 while submitting, 1 once the submission returned, 2 once completed inside it.
        auto state = std::make_shared<std::atomic<int>>(0);
        command->Submit(
            [&](IAsyncLunDevice& unit, CUnitCompletion done) {
                unit.SubmitWrite(pattern->data(), offset, n, false, std::move(done));
            },
            {pattern},
            [command, pattern, offset, left, n, last, held, state](const CScsiExc* error) {
                if (error != nullptr || last) {
                    command->End(error);
                } else if (state->exchange(2) != 0) {
                    command->Then(
                        [command, pattern, offset, left, n, held] {
                            WriteCopies(command, pattern, offset + n, left - n, held);
                        },
                        command->Ending());
                }
            });
        if (last || state->exchange(1) != 2) {
            return;
        }
        offset += n;
        left -= n;
    }
}

// The answer of an UNMAP whose ranges the unit unmaps side by side: once the last range is
// done, with the first error that came.
struct SUnmapAll {
    std::mutex Mutex;
    std::size_t Left = 0;                            // guarded by Mutex
    std::optional<SScsiCommandResponse> FirstError;  // guarded by Mutex

    void Done(SAsyncCommand& command, const CScsiExc* error) {
        std::optional<SScsiCommandResponse> answer;
        {
            std::lock_guard<std::mutex> lock(Mutex);
            if (error != nullptr && !FirstError) {
                FirstError = command.Failed(*error);
            }
            if (--Left != 0) {
                return;
            }
            answer = FirstError ? std::move(FirstError)
                                : SScsiCommandResponse::CreateGood(nullptr, nullptr);
        }
        command.Deliver(std::move(*answer));
    }
};

bool IsRead(unsigned char opcode) {
    return opcode == 0x08 || opcode == 0x28 || opcode == 0x88 || opcode == 0xA8;
}

bool IsWrite(unsigned char opcode) {
    return opcode == 0x0A || opcode == 0x2A || opcode == 0x8A || opcode == 0xAA;
}

bool IsVerify(unsigned char opcode) {
    return opcode == 0x2F || opcode == 0xAF || opcode == 0x8F;
}

// The commands StartAsync carries out on an asynchronous unit.
bool StartsAsync(unsigned char opcode) {
    switch (opcode) {
        case 0x35:  // SYNCHRONIZE CACHE (10), (16)
        case 0x91:
        case 0x41:  // WRITE SAME (10), (16)
        case 0x93:
        case 0x42:  // UNMAP
        case 0x89:  // COMPARE AND WRITE
            return true;
        default:
            return IsRead(opcode) || IsWrite(opcode) || IsVerify(opcode);
    }
}

CScsiDevice::SBlockRange ParseBlockCdb(unsigned char opcode, io::io_dev_t& c) {
    switch (opcode) {
        case 0x08:
        case 0x0A:
            return ParseBlock6(c);
        case 0x28:
        case 0x2A:
        case 0x2F:
            return ParseBlock10(c);
        case 0x88:
        case 0x8A:
        case 0x8F:
            return ParseBlock16(c);
        default:
            return ParseBlock12(c);
    }
}

}  // namespace

bool CScsiDevice::StartAsyncImpl(std::shared_ptr<cnt::array_t<char>> cdb,
                                 std::shared_ptr<cnt::array_t<char>> data,
                                 unsigned long lunField,
                                 const SItNexus& nexus,
                                 const std::function<void(SScsiCommandResponse)>& deliver,
                                 const Resume& resume,
                                 const CIscsiTarget::SLun* holding) {
    const unsigned char opcode = OpcodeOf(cdb);
    unsigned long lun = 0;
    if (!StartsAsync(opcode) || !scsi::CLUNList::DecodeLun(lunField, lun)) {
        return false;
    }
    const std::shared_ptr<ILunDevice> unit = FindUnit(lun);
    auto* const async = unit ? AsAsync(*unit) : nullptr;
    if (async == nullptr) {
        return false;
    }
    // The answer to a failure, logged as ExecuteScsiCommand logs it; made without the device,
    // which may be gone when the unit completes.
    auto failed = [cdb, lunField, who = Who()](const CScsiExc& e) {
        if (e.GetError() != CScsiExc::ReservationConflict) {
            LogCommandFailure(cdb, lunField, who, e);
        }
        return SScsiCommandResponse::CreateError(e);
    };
    try {
        if (auto answer = Admit(cdb, lunField, nexus, lun, holding)) {
            deliver(std::move(*answer));
            return true;
        }
        auto command = std::make_shared<SAsyncCommand>();
        command->Async = async;
        if (!IsRead(opcode) && !IsVerify(opcode) && opcode != 0x35 && opcode != 0x91) {
            command->Lock = CLbaRangeLock::ForUnit(unit);
        }
        command->Target = m_Target;
        command->Deliver = deliver;
        command->Failed = failed;
        command->Resume =
            resume ? resume : [](const std::function<void(bool)>& step) { step(true); };
        const EndFn end = command->Ending();
        io::mem_dev_t c(cdb);
        unsigned char skipped = 0;
        io::detail::read_from_device(c, skipped);
        const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
        const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
        const SAsyncLunInfo info = async->GetInfo();
        auto flush = [command, end](std::uint64_t offset, std::uint64_t bytes) {
            command->Submit(
                [&](IAsyncLunDevice& u, CUnitCompletion done) {
                    u.SubmitFlush(offset, bytes, std::move(done));
                },
                {}, end);
        };

        if (opcode == 0x35 || opcode == 0x91) {  // SYNCHRONIZE CACHE
            std::uint64_t lba = 0;
            std::uint64_t count = 0;
            if (opcode == 0x35) {
                CSynchronizeCache10Cdb fields;
                fields.Parse(c);
                lba = fields.Get<FLogicalBlockAddress>();
                count = fields.Get<FNumberOfBlocks>();
            } else {
                CSynchronizeCache16Cdb fields;
                fields.Parse(c);
                lba = fields.Get<FLogicalBlockAddress64>();
                count = fields.Get<FNumberOfBlocks32>();
            }
            CheckLbaRange(lba, count, blockCount);
            if (!info.VolatileCache) {  // written through: nothing to flush
                command->Good();
                return true;
            }
            count = count != 0 ? count : blockCount - lba;
            flush(lba * blockSize, count * blockSize);
            return true;
        }

        if (opcode == 0x89) {  // COMPARE AND WRITE
            const SCompareAndWrite range =
                ParseCompareAndWrite(c, *unit, blockSize, blockCount, data);
            const std::uint64_t lba = range.Lba;
            const std::uint64_t count = range.Count;
            const std::uint64_t bytes = count * blockSize;
            if (count == 0) {
                command->Good();
                return true;
            }
            const std::uint64_t offset = lba * blockSize;
            const bool forceUnitAccess = range.ForceUnitAccess;
            if (info.AtomicCompareAndWrite) {
                // Atomic in the unit's storage, so against other gateways as well as this one.
                const bool flushAfter = forceUnitAccess && info.VolatileCache;
                command->Submit(
                    [&](IAsyncLunDevice& u, CUnitCompletion done) {
                        u.SubmitCompareAndWrite(data->data(), data->data() + bytes, offset, bytes,
                                                std::move(done));
                    },
                    {data},
                    [command, end, flush, flushAfter, offset, bytes](const CScsiExc* error) {
                        if (error != nullptr || !flushAfter) {
                            end(error);
                            return;
                        }
                        command->Then([flush, offset, bytes] { flush(offset, bytes); }, end);
                    });
                return true;
            }
            // The library's own: read, compare and write under an exclusive reservation, which
            // every other writer of the blocks respects.
            command->Reserved(
                lba, count, true,
                [command, end, data, offset, bytes, forceUnitAccess](SAsyncCommand::Guard held) {
                    auto stored = std::make_shared<cnt::array_t<char>>(
                        static_cast<std::size_t>(bytes), cnt::uninitialized);
                    auto write = [command, end, data, offset, bytes, forceUnitAccess, stored,
                                  held] {
                        const auto differ =
                            std::mismatch(stored->data(), stored->data() + bytes, data->data());
                        if (differ.first != stored->data() + bytes) {
                            const auto at =
                                static_cast<std::uint32_t>(differ.first - stored->data());
                            CScsiExc miscompare(CScsiExc::Miscompare,
                                                "Byte [%1] of the compared blocks differs.",
                                                util::str(at));
                            miscompare.SetInformation(at);
                            end(&miscompare);
                            return;
                        }
                        // held goes with the write's completion, after the blocks are written.
                        command->Submit(
                            [&](IAsyncLunDevice& u, CUnitCompletion done) {
                                u.SubmitWrite(data->data() + bytes, offset, bytes, forceUnitAccess,
                                              std::move(done));
                            },
                            {data}, [end, held](const CScsiExc* error) { end(error); });
                    };
                    command->Submit(
                        [&](IAsyncLunDevice& u, CUnitCompletion done) {
                            u.SubmitRead(stored->data(), offset, bytes, std::move(done));
                        },
                        {stored},
                        [command, end, write](const CScsiExc* error) {
                            if (error != nullptr) {
                                end(error);
                            } else {
                                command->Then(write, end);
                            }
                        });
                },
                end);
            return true;
        }

        if (opcode == 0x41 || opcode == 0x93) {  // WRITE SAME
            SBlockRange range;
            bool noDataOutBuffer = false;
            if (opcode == 0x41) {
                CWriteSame10Cdb fields;
                fields.Parse(c);
                range = {fields.Get<FLogicalBlockAddress>(), fields.Get<FNumberOfBlocks>(),
                         static_cast<unsigned int>(fields.Get<FFlags>())};
            } else {
                CWriteSame16Cdb fields;
                fields.Parse(c);
                range = {fields.Get<FLogicalBlockAddress64>(), fields.Get<FNumberOfBlocks32>(),
                         static_cast<unsigned int>(fields.Get<FFlags>())};
                noDataOutBuffer = (range.Flags & 0x01) != 0;
            }
            CheckNoProtection(range.Flags);
            if ((range.Flags & 0x10) != 0) {  // ANCHOR: no anchored state exists
                throw CScsiExc(CScsiExc::InvalidFieldInCdb, "WRITE SAME with ANCHOR.");
            }
            CheckLbaRange(range.Lba, range.Count, blockCount);
            // Zero blocks means up to the end of the unit; NDOB: the block is zeros.
            const std::uint64_t count = range.Count != 0 ? range.Count : blockCount - range.Lba;
            CheckDataSize(data, noDataOutBuffer ? 0 : blockSize);
            const bool zeros = noDataOutBuffer || std::all_of(data->begin(), data->end(),
                                                              [](char b) { return b == 0; });
            if (count == 0) {
                command->Good();
                return true;
            }
            // Unmapped blocks read as zeros, so unmapping writes the block asked for.
            const bool unmap = (range.Flags & 0x08) != 0 && zeros && CanUnmap(*unit);
            const bool native = info.WriteSame;
            const std::uint64_t offset = range.Lba * blockSize;
            const std::uint64_t bytes = count * blockSize;
            command->Reserved(
                range.Lba, count, false,
                [command, end, data, offset, bytes, blockSize, zeros, unmap,
                 native](SAsyncCommand::Guard held) {
                    if (unmap) {
                        command->Unmap(offset, bytes, held, end);
                    } else if (zeros) {
                        command->Submit(
                            [&](IAsyncLunDevice& u, CUnitCompletion done) {
                                u.SubmitWriteZeroes(offset, bytes, std::move(done));
                            },
                            {}, [end, held](const CScsiExc* error) { end(error); });
                    } else if (native) {
                        command->Submit(
                            [&](IAsyncLunDevice& u, CUnitCompletion done) {
                                u.SubmitWriteSame(data->data(), offset, bytes, std::move(done));
                            },
                            {data}, [end, held](const CScsiExc* error) { end(error); });
                    } else {
                        // Copies of the block, a few at a time: the memory a command takes
                        // does not grow with its range.
                        const std::uint64_t copies = std::min<std::uint64_t>(
                            std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize),
                            bytes / blockSize);
                        auto pattern = std::make_shared<cnt::array_t<char>>(
                            static_cast<std::size_t>(copies * blockSize), cnt::uninitialized);
                        for (std::uint64_t at = 0; at < copies; ++at) {
                            std::memcpy(pattern->data() + at * blockSize, data->data(),
                                        static_cast<std::size_t>(blockSize));
                        }
                        WriteCopies(command, pattern, offset, bytes, held);
                    }
                },
                end);
            return true;
        }

        if (opcode == 0x42) {  // UNMAP
            CUnmapCdb fields;
            fields.Parse(c);
            if (!CanUnmap(*unit)) {
                throw CScsiExc(CScsiExc::InvalidOpCode, "The logical unit cannot unmap.");
            }
            if ((fields.Get<FFlags>() & 0x01) != 0) {  // ANCHOR: no anchored state exists
                throw CScsiExc(CScsiExc::InvalidFieldInCdb, "UNMAP with ANCHOR.");
            }
            const std::vector<SUnmapRange> ranges =
                ParseUnmapParameters(fields.Get<FParameterListLength>(), data, blockCount);
            if (ranges.empty()) {
                command->Good();
                return true;
            }
            // Every descriptor was checked before the first goes to the unit; the ranges are
            // reserved and unmapped side by side, each on its own, so none waits while
            // holding another.
            auto all = std::make_shared<SUnmapAll>();
            all->Left = ranges.size();
            const EndFn each = [command, all](const CScsiExc* error) {
                all->Done(*command, error);
            };
            for (const SUnmapRange& range : ranges) {
                const std::uint64_t offset = range.Lba * blockSize;
                const std::uint64_t bytes = range.Count * blockSize;
                SAsyncCommand::Run(
                    [&] {
                        command->Reserved(
                            range.Lba, range.Count, false,
                            [command, each, offset, bytes](SAsyncCommand::Guard held) {
                                command->Unmap(offset, bytes, std::move(held), each);
                            },
                            each);
                    },
                    each);
            }
            return true;
        }

        const SBlockRange range = ParseBlockCdb(opcode, c);
        CheckNoProtection(range.Flags);
        if (IsVerify(opcode)) {
            // BYTCHK: 00b checks the medium only, which always reads back; 01b compares the
            // Data-Out with the blocks, read without a thread and compared on the loop.
            const unsigned int byteCheck = (range.Flags >> 1) & 0x03;
            if (byteCheck > 1) {
                throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported BYTCHK [%1] of VERIFY.",
                               util::str(byteCheck));
            }
            CheckLbaRange(range.Lba, range.Count, blockCount);
            const std::uint64_t bytes = range.Count * blockSize;
            if (byteCheck == 1) {
                CheckTransferSize(bytes);
                CheckDataSize(data, bytes);
            }
            if (byteCheck == 0 || bytes == 0) {
                command->Good();
                return true;
            }
            auto stored = std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(bytes),
                                                               cnt::uninitialized);
            const std::uint64_t lba = range.Lba;
            auto compare = [end, stored, data, bytes, lba, blockSize] {
                const auto differ =
                    std::mismatch(stored->data(), stored->data() + bytes, data->data());
                if (differ.first == stored->data() + bytes) {
                    end(nullptr);
                    return;
                }
                const auto at = static_cast<std::uint64_t>(differ.first - stored->data());
                const CScsiExc miscompare(CScsiExc::Miscompare,
                                          "Block [%1] differs from the data sent.",
                                          util::str(lba + at / blockSize));
                end(&miscompare);
            };
            command->Submit(
                [&](IAsyncLunDevice& u, CUnitCompletion done) {
                    u.SubmitRead(stored->data(), lba * blockSize, bytes, std::move(done));
                },
                {stored},
                [command, end, compare](const CScsiExc* error) {
                    if (error != nullptr) {
                        end(error);
                    } else {
                        command->Then(compare, end);
                    }
                });
            return true;
        }

        CheckLbaRange(range.Lba, range.Count, blockCount);
        const std::uint64_t bytes = range.Count * blockSize;
        CheckTransferSize(bytes);
        const bool read = IsRead(opcode);
        if (bytes == 0) {
            command->Good(read ? std::make_shared<cnt::array_t<char>>() : nullptr);
            return true;
        }
        const std::uint64_t offset = range.Lba * blockSize;
        if (read) {
            auto buffer = std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(bytes),
                                                               cnt::uninitialized);
            command->Submit(
                [&](IAsyncLunDevice& u, CUnitCompletion done) {
                    u.SubmitRead(buffer->data(), offset, bytes, std::move(done));
                },
                {buffer},
                [command, buffer](const CScsiExc* error) {
                    if (error == nullptr) {
                        command->Good(buffer);
                    } else {
                        command->End(error);
                    }
                });
            return true;
        }
        CheckDataSize(data, bytes);
        // Blocks a COMPARE AND WRITE of the library's holds: the write waits in the lock's
        // queue, without a thread, and goes on once they are free.
        const bool forceUnitAccess = (range.Flags & kFua) != 0;
        command->Reserved(
            range.Lba, range.Count, false,
            [command, end, data, offset, bytes, forceUnitAccess](SAsyncCommand::Guard held) {
                command->Submit(
                    [&](IAsyncLunDevice& u, CUnitCompletion done) {
                        u.SubmitWrite(data->data(), offset, bytes, forceUnitAccess,
                                      std::move(done));
                    },
                    {data}, [end, held](const CScsiExc* error) { end(error); });
            },
            end);
        return true;
    } catch (const CScsiExc& e) {
        deliver(failed(e));
        return true;
    } catch (const std::exception& e) {
        deliver(failed(CScsiExc(CScsiExc::LogicalUnitFailure, e.what())));
        return true;
    }
}

std::optional<SScsiCommandResponse> CScsiDevice::Admit(const Buffer& cdb,
                                                       unsigned long lunField,
                                                       const SItNexus& nexus,
                                                       unsigned long& lun,
                                                       const CIscsiTarget::SLun* held) {
    const unsigned char opcode = OpcodeOf(cdb);
    if (opcode == kReportLuns) {  // answered for any LUN, also when the target has none
        SharedFor(nexus, nullptr, 0);
        return std::nullopt;
    }
    const bool decoded = scsi::CLUNList::DecodeLun(lunField, lun);
    const CIscsiTarget::SLun unit = held      ? *held
                                    : decoded ? m_Target->FindLun(lun)
                                              : CIscsiTarget::SLun{};
    // A unit being removed is gone for every command that has not started on it yet.
    if (!unit.Device || unit.Removing) {
        // SPC-3 4.5.6 / 6.4.2: standard INQUIRY data says there is no unit; the rest is refused.
        if (opcode == kInquiry && (CdbByte(cdb, 1) & 0x01) == 0) {
            return SScsiCommandResponse::CreateGood(
                CutTo(MakeStandardInquiryData(kNoUnitDeviceType),
                      (static_cast<std::uint64_t>(CdbByte(cdb, 3)) << 8) | CdbByte(cdb, 4)),
                nullptr);
        }
        const CScsiExc missing(CScsiExc::LogicalUnitNotSupported, "No logical unit at LUN [%1].",
                               LunText(lunField));
        // SPC-4 6.39: REQUEST SENSE answers GOOD with the sense that says why.
        if (opcode == kRequestSense) {
            return SScsiCommandResponse::CreateGood(
                CutTo(MakeRequestSenseData(missing.GetError(), CdbByte(cdb, 1) & 0x01),
                      CdbByte(cdb, 4)),
                nullptr);
        }
        throw missing;
    }
    const SShared shared = SharedFor(nexus, unit.Device, lun);
    // An asynchronous unit's storage may grow under it (an RBD image resized in its cluster):
    // every nexus hears of it (SBC-3 4.9), this command's first.
    if (auto* async = AsAsync(*unit.Device); async != nullptr && async->TakeSizeChange()) {
        shared.Unit.Attentions->EstablishForAll(CScsiExc::CapacityDataHasChanged);
    }
    // SAM-5 5.14: INQUIRY and REPORT LUNS (above) neither report nor clear a unit attention;
    // REQUEST SENSE reports it as its sense data.
    if (opcode != kInquiry && opcode != kRequestSense) {
        std::optional<CUnitAttentions::ECondition> condition = shared.Unit.Attentions->Take(nexus);
        if (!condition) {
            condition = shared.Target->Take(nexus);
        }
        if (condition) {
            throw CScsiExc(*condition, "Unit attention for logical unit [%1].", util::str(lun));
        }
    }
    if (const auto refusal = CTargetPortGroups::Refusal(
            m_Groups->GetState(nexus.RelativeTargetPort), opcode, CdbByte(cdb, 1) & 0x1F)) {
        throw CScsiExc(*refusal, "Target port group [%1] does not admit command [%2].",
                       util::str(nexus.RelativeTargetPort), HexOpcode(opcode));
    }
    shared.Unit.Reservations->CheckAccess(nexus, AccessOf(cdb));
    // SWP of the control mode page (SPC-4 7.5.8): the medium is write-protected.
    if (ChangesTheMedium(opcode) && shared.Unit.Mode->SoftwareWriteProtect()) {
        throw CScsiExc(CScsiExc::WriteProtected, "Logical unit [%1] is write-protected (SWP).",
                       util::str(lun));
    }
    if (unit.Access == CIscsiTarget::ELunAccess::ReadOnly && ChangesTheMedium(opcode)) {
        throw CScsiExc(CScsiExc::WriteProtected, "Logical unit [%1] is read-only.", util::str(lun));
    }
    // The service action selects the command (SPC-3 4.3.3).
    if (opcode == kServiceActionIn16 && (CdbByte(cdb, 1) & 0x1F) != kReadCapacity16 &&
        (CdbByte(cdb, 1) & 0x1F) != kGetLbaStatus) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Unsupported service action [%1] of SERVICE ACTION IN (16).",
                       Hex2Str(CdbByte(cdb, 1) & 0x1F));
    }
    return std::nullopt;
}

std::optional<SScsiCommandResponse> CScsiDevice::CheckDataOut(Buffer cdb,
                                                              unsigned long lunField,
                                                              std::uint64_t expectedLength,
                                                              const SItNexus& nexus,
                                                              std::uint64_t* commandBytes) {
    if (commandBytes != nullptr) {
        *commandBytes = expectedLength;
    }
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
        // A missing unit, or a write to a read-only one, is refused before any data is asked.
        unsigned long lun = 0;
        if (Admit(cdb, lunField, nexus, lun)) {
            return std::nullopt;  // answered without Data-Out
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
            case 0x9C: {  // WRITE ATOMIC (16)
                const SBlockRange range = ParseAtomic16(cdbDevice);
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0x8A:    // WRITE (16)
            case 0x8B:    // ORWRITE (16)
            case 0x8E: {  // WRITE AND VERIFY (16)
                const SBlockRange range = ParseBlock16(cdbDevice);
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0x0A: {  // WRITE (6)
                const SBlockRange range = ParseBlock6(cdbDevice);
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0x2E: {  // WRITE AND VERIFY (10)
                const SBlockRange range = ParseBlock10(cdbDevice);
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0xAA:    // WRITE (12)
            case 0xAE: {  // WRITE AND VERIFY (12)
                const SBlockRange range = ParseBlock12(cdbDevice);
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0x8F:  // VERIFY (16), VERIFY (12): data only with BYTCHK 01b
            case 0xAF: {
                const SBlockRange range =
                    opcode == 0x8F ? ParseBlock16(cdbDevice) : ParseBlock12(cdbDevice);
                if (((range.Flags >> 1) & 0x03) != 1) {
                    return std::nullopt;
                }
                lba = range.Lba;
                count = range.Count;
                break;
            }
            case 0x41:  // WRITE SAME (10) and (16): one block, none with NDOB
            case 0x93:
            case 0x89: {  // COMPARE AND WRITE: the blocks to compare, then those to write
                std::uint64_t blocks = 1;
                if (opcode == 0x93 && (CdbByte(cdb, 1) & 0x01) != 0) {
                    blocks = 0;
                } else if (opcode == 0x89) {
                    blocks = 2 * static_cast<std::uint64_t>(CdbByte(cdb, 13));
                }
                const auto unit = m_Target->FindLun(lun).Device;
                if (unit &&
                    blocks * static_cast<std::uint64_t>(GetBlockSize(*unit)) != expectedLength) {
                    throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                                   "Expected data transfer length of [%1] bytes is not the [%2] "
                                   "blocks the command carries.",
                                   util::str(expectedLength), util::str(blocks));
                }
                return std::nullopt;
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
        if (commandBytes != nullptr) {
            *commandBytes = bytes;
        }
        // Writes take residuals (the session solicits the smaller of the two lengths); the
        // others must carry exactly what they name.
        if (bytes != expectedLength && !TakesResiduals(opcode)) {
            throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                           "Expected data transfer length of [%1] bytes differs from the [%2] "
                           "bytes the command writes.",
                           util::str(expectedLength), util::str(bytes));
        }
        return std::nullopt;
    } catch (const CScsiExc& e) {
        LogCommandFailure(cdb, lunField, Who(), e);
        return SScsiCommandResponse::CreateError(e);
    } catch (const std::exception& e) {
        // The unit failed while it was asked for its size: the write is refused unsolicited.
        LogCommandFailure(cdb, lunField, Who(), e);
        return SScsiCommandResponse::CreateError(CScsiExc(CScsiExc::LogicalUnitFailure));
    } catch (...) {
        const std::runtime_error unknown("The logical unit threw an exception of unknown type.");
        LogCommandFailure(cdb, lunField, Who(), unknown);
        return SScsiCommandResponse::CreateError(CScsiExc(CScsiExc::LogicalUnitFailure));
    }
}

std::string CScsiDevice::Who() const {
    if (!m_Session) {
        return std::string();
    }
    const std::string text = m_Session->Describe();  // ", initiator [...], ..."
    return text.size() > 2 ? text.substr(2) : text;
}

SScsiCommandResponse CScsiDevice::TestUnitReady() {
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::RequestSense(io::io_dev_t& cdb,
                                               unsigned long lun,
                                               const SItNexus& nexus) {
    CRequestSenseCdb fields;
    fields.Parse(cdb);
    // SPC-4 5.12 and 6.39: the oldest unit attention is the sense data, and is cleared; else
    // NO SENSE.
    const SShared shared = SharedFor(nexus, m_Target->GetLunDevice(lun), lun);
    std::optional<CUnitAttentions::ECondition> condition = shared.Unit.Attentions->Take(nexus);
    if (!condition) {
        condition = shared.Target->Take(nexus);
    }
    return SScsiCommandResponse::CreateGood(
        CutTo(MakeRequestSenseData(condition, (fields.Get<FFlags>() & 0x01) != 0),
              fields.Get<FAllocationLength8>()),
        nullptr);
}

SScsiCommandResponse CScsiDevice::Inquiry(io::io_dev_t& cdb,
                                          unsigned long lun,
                                          const SItNexus& nexus) {
    CInquiryCdb fields;
    fields.Parse(cdb);
    const std::uint64_t allocationLength = fields.Get<FAllocationLength16>();
    const auto pageCode = static_cast<unsigned int>(fields.Get<FCodePage>());
    if ((fields.Get<FFlags>() & 0x01) == 0) {
        // SPC-3 6.4.1: a page code without EVPD asks for nothing that exists.
        if (pageCode != 0) {
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Page code [%1] without EVPD.",
                           Hex2Str(pageCode));
        }
        return SScsiCommandResponse::CreateGood(
            CutTo(MakeStandardInquiryData(0x00, IdentityOf(lun)), allocationLength), nullptr);
    }
    Buffer page;
    switch (pageCode) {
        case 0x00: {
            const auto unit = FindUnit(lun);
            page = MakeSupportedVpdPages(unit && CanUnmap(*unit));
            break;
        }
        case 0x80:
            page = MakeUnitSerialNumberPage(IdentityOf(lun).Serial);
            break;
        case 0x83: {
            const CIscsiTarget::SLunIdentity identity = IdentityOf(lun);
            page = MakeDeviceIdentificationPage(identity.Vendor, identity.Designator,
                                                nexus.RelativeTargetPort);
            break;
        }
        case 0xB0: {
            const auto unit = m_Target->GetLunDevice(lun);
            const auto blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
            page = MakeBlockLimitsPage(blockSize, GetBlockCount(*unit, blockSize),
                                       MaxCompareAndWriteBlocks(*unit, blockSize), CanUnmap(*unit),
                                       GetPhysicalBlocks(*unit, blockSize),
                                       MaxAtomicBlocks(blockSize));
            break;
        }
        case 0xB1:
            page = MakeBlockDeviceCharacteristicsPage();
            break;
        case 0xB2:
            if (CanUnmap(*m_Target->GetLunDevice(lun))) {
                page = MakeLogicalBlockProvisioningPage();
                break;
            }
            [[fallthrough]];  // a fully provisioned unit has no provisioning page
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unexpected page code [%1].",
                           Hex2Str(pageCode));
    }
    return SScsiCommandResponse::CreateGood(CutTo(std::move(page), allocationLength), nullptr);
}

SScsiCommandResponse CScsiDevice::ModeSense(io::io_dev_t& cdb, unsigned long lun) {
    CModeSense6Cdb fields;
    fields.Parse(cdb);
    return SScsiCommandResponse::CreateGood(
        CutTo(ModeSenseData(static_cast<unsigned int>(fields.Get<FPageControl>()), lun),
              fields.Get<FAllocationLength8>()),
        nullptr);
}

SScsiCommandResponse CScsiDevice::ModeSense10(io::io_dev_t& cdb, unsigned long lun) {
    CModeSense10Cdb fields;
    fields.Parse(cdb);
    const Buffer sense6 = ModeSenseData(static_cast<unsigned int>(fields.Get<FPageControl>()), lun);
    return SScsiCommandResponse::CreateGood(
        CutTo(ToModeSense10(*sense6), fields.Get<FAllocationLength16>()), nullptr);
}

CScsiDevice::Buffer CScsiDevice::ModeSenseData(unsigned int pageControlAndCode, unsigned long lun) {
    const unsigned int pageControl = pageControlAndCode >> 6;
    const unsigned int page = pageControlAndCode & 0x3F;
    // SPC-4 6.11: no page is saved.
    if (pageControl == kSavedValues) {
        throw CScsiExc(CScsiExc::SavingParametersNotSupported, "Saved values of page [%1].",
                       Hex2Str(page));
    }
    const CIscsiTarget::SLun found = m_Target->FindLun(lun);
    const std::shared_ptr<ILunDevice>& unit = found.Device;
    if (!unit) {
        throw exc::CRuntimeExc("No LU found.");
    }
    const auto settings = CModeSettings::ForUnit(unit);
    const bool writeProtected = found.Access == CIscsiTarget::ELunAccess::ReadOnly ||
                                (pageControl == kCurrentValues && settings->SoftwareWriteProtect());
    Buffer data = ModePages(page, unit, writeProtected);
    ApplyModeValues(*data, pageControl, *settings, HasVolatileCache(*unit));
    return data;
}

CScsiDevice::Buffer CScsiDevice::ModePages(unsigned int page,
                                           const std::shared_ptr<ILunDevice>& unit,
                                           bool writeProtected) {
    switch (page) {
        case 0x02:
            return MakeOneModePage<CDisconnectReconnectPage>(InitReconnectModePage, unit,
                                                             writeProtected);
        case 0x03:
            return MakeOneModePage<CFormatDevicePage>(InitDeviceModePage, unit, writeProtected);
        case 0x04:
            return MakeOneModePage<CRigidDiskGeometryPage>(
                [&unit](CRigidDiskGeometryPage& p) { InitRigidDiskGeoModePage(p, unit); }, unit,
                writeProtected);
        case 0x08:
            return MakeOneModePage<CCachingPage>(
                [&unit](CCachingPage& p) { InitCachingModePage(p, HasVolatileCache(*unit)); }, unit,
                writeProtected);
        case 0x0A:
            return MakeOneModePage<CControlModePage>(InitControlModePage, unit, writeProtected);
        case 0x1C:
            return MakeOneModePage<CInformationalExceptionsPage>(InitIECModePage, unit,
                                                                 writeProtected);
        case 0x3F:
            return MakeAllModePages(unit, writeProtected);
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unexpected page code [%1].",
                           Hex2Str(page));
    }
}

SScsiCommandResponse CScsiDevice::ModeSelect(
    bool tenByte, const Buffer& cdb, unsigned long lun, const SItNexus& nexus, const Buffer& data) {
    const unsigned char flags = CdbByte(cdb, 1);
    // SPC-4 6.9: pages in the format of the standard (PF) only; nothing can be saved (SP).
    if ((flags & 0x10) == 0 || (flags & 0x01) != 0) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "MODE SELECT with PF [%1] and SP [%2].",
                       util::str((flags >> 4) & 1), util::str(flags & 1));
    }
    const std::size_t length =
        tenByte ? (static_cast<std::size_t>(CdbByte(cdb, 7)) << 8) | CdbByte(cdb, 8)
                : CdbByte(cdb, 4);
    if (length == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const std::size_t headerSize = tenByte ? 8 : 4;
    if ((data ? data->size() : 0) < length || length < headerSize) {
        throw CScsiExc(CScsiExc::ParameterListLengthError,
                       "MODE SELECT parameter list of [%1] bytes.", util::str(length));
    }
    const auto* list = reinterpret_cast<const unsigned char*>(data->data());
    const std::size_t descriptorLength =
        tenByte ? (static_cast<std::size_t>(list[6]) << 8) | list[7] : list[3];
    if (headerSize + descriptorLength > length) {
        throw CScsiExc(CScsiExc::ParameterListLengthError,
                       "Block descriptors beyond the parameter list.");
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const auto settings = CModeSettings::ForUnit(unit);
    const bool volatileCache = HasVolatileCache(*unit);
    // The block descriptor may only repeat what it is: this block size, the block count or 0.
    if (descriptorLength != 0) {
        const unsigned char* d = list + headerSize;
        const std::uint32_t blocks =
            (static_cast<std::uint32_t>(d[0]) << 24) | (d[1] << 16) | (d[2] << 8) | d[3];
        const std::uint32_t blockLength =
            (static_cast<std::uint32_t>(d[5]) << 16) | (d[6] << 8) | d[7];
        if (descriptorLength != 8 ||
            blockLength != static_cast<std::uint32_t>(GetBlockSize(*unit)) ||
            (blocks != 0 && blocks != GetNumberOfLogicalBlocks(unit))) {
            throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                           "MODE SELECT changes the block descriptor.");
        }
    }
    // Every page sent must be the current one but for the fields reported changeable.
    Buffer current = ModePages(0x3F, unit, false);
    ApplyModeValues(*current, kCurrentValues, *settings, volatileCache);
    Buffer changeable = ModePages(0x3F, unit, false);
    ApplyModeValues(*changeable, kChangeableValues, *settings, volatileCache);
    bool swp = settings->SoftwareWriteProtect();
    bool wce = settings->WriteCacheEnabled();
    for (std::size_t at = headerSize + descriptorLength; at < length;) {
        if (at + 2 > length || at + 2 + list[at + 1] > length) {
            throw CScsiExc(CScsiExc::ParameterListLengthError, "Mode page beyond the list.");
        }
        const unsigned int code = list[at] & 0x3F;
        const std::size_t pageLength = list[at + 1];
        const std::size_t found = FindModePage(*current, code);
        if ((list[at] & 0x40) != 0 || found == 0 ||
            pageLength != static_cast<unsigned char>((*current)[found + 1])) {
            throw CScsiExc(CScsiExc::InvalidFieldInParameterList, "Mode page [%1] of [%2] bytes.",
                           Hex2Str(code), util::str(pageLength));
        }
        for (std::size_t i = 2; i < 2 + pageLength; ++i) {
            const auto sent = list[at + i];
            const auto now = static_cast<unsigned char>((*current)[found + i]);
            const auto mask = static_cast<unsigned char>((*changeable)[found + i]);
            if (((sent ^ now) & ~mask) != 0) {
                throw CScsiExc(CScsiExc::InvalidFieldInParameterList,
                               "Byte [%1] of mode page [%2] is not changeable.", util::str(i),
                               Hex2Str(code));
            }
        }
        if (code == kControlPage) {
            swp = (list[at + 4] & kSwp) != 0;
        } else if (code == kCachingPage && volatileCache) {
            wce = (list[at + 2] & kWce) != 0;
        }
        at += 2 + pageLength;
    }
    if (swp != settings->SoftwareWriteProtect() || wce != settings->WriteCacheEnabled()) {
        settings->SetSoftwareWriteProtect(swp);
        settings->SetWriteCacheEnabled(wce);
        // SPC-4 5.2: the pages are shared, so every other nexus hears of the change.
        CUnitAttentions::ForUnit(unit)->EstablishForAll(CScsiExc::ModeParametersChanged, &nexus);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::ReadCapacity10(unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    CReadCapacity10Data capacity;
    capacity.Set<FBlocksNum>(GetNumberOfLogicalBlocks(unit));
    capacity.Set<FBlockSize>(static_cast<std::uint32_t>(GetBlockSize(*unit)));
    return SScsiCommandResponse::CreateGood(capacity.Serialize(), nullptr);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache10(io::io_dev_t& cdb, unsigned long lun) {
    CSynchronizeCache10Cdb fields;
    fields.Parse(cdb);
    return SynchronizeCache(fields.Get<FLogicalBlockAddress>(), fields.Get<FNumberOfBlocks>(), lun);
}

SScsiCommandResponse CScsiDevice::WriteSame10(io::io_dev_t& cdb,
                                              unsigned long lun,
                                              const Buffer& data) {
    CWriteSame10Cdb fields;
    fields.Parse(cdb);
    const SBlockRange range{fields.Get<FLogicalBlockAddress>(), fields.Get<FNumberOfBlocks>(),
                            static_cast<unsigned int>(fields.Get<FFlags>())};
    return WriteSame(range, false, lun, data);
}

SScsiCommandResponse CScsiDevice::Unmap(io::io_dev_t& cdb, unsigned long lun, const Buffer& data) {
    CUnmapCdb fields;
    fields.Parse(cdb);
    const auto unit = m_Target->GetLunDevice(lun);
    if (!CanUnmap(*unit)) {
        throw CScsiExc(CScsiExc::InvalidOpCode, "The logical unit cannot unmap.");
    }
    if ((fields.Get<FFlags>() & 0x01) != 0) {  // ANCHOR: no anchored state exists
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "UNMAP with ANCHOR.");
    }
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
    const std::vector<SUnmapRange> ranges =
        ParseUnmapParameters(fields.Get<FParameterListLength>(), data, blockCount);
    // Every descriptor was checked before the first is carried out. Each range is reserved on
    // its own, so one command never waits while it holds a reservation.
    const auto lock = CLbaRangeLock::ForUnit(unit);
    for (const SUnmapRange& range : ranges) {
        const auto reservation = CLbaRangeLock::Reserve(lock, range.Lba, range.Count, false);
        unit->Unmap(range.Lba * blockSize, range.Count * blockSize);
        m_Target->CountUnmappedBytes(range.Count * blockSize);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::CompareAndWrite(io::io_dev_t& cdb,
                                                  unsigned long lun,
                                                  const Buffer& data) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const SCompareAndWrite range =
        ParseCompareAndWrite(cdb, *unit, blockSize, GetBlockCount(*unit, blockSize), data);
    const std::uint64_t lba = range.Lba;
    const std::uint64_t count = range.Count;
    const std::uint64_t bytes = count * blockSize;
    if (count == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    auto* const async = AsAsync(*unit);
    if (async != nullptr && async->GetInfo().AtomicCompareAndWrite) {
        // Atomic in the unit's storage, so against other gateways as well as this one.
        async->CompareAndWrite(data, lba * blockSize, bytes);
        if (range.ForceUnitAccess && async->GetInfo().VolatileCache) {
            async->FlushRange(lba * blockSize, bytes);
        }
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const auto reservation = CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), lba, count, true);
    const std::uint64_t differs =
        FindMismatch(*unit, lba * blockSize, data->data(), bytes, blockSize);
    if (differs != bytes) {
        throw CScsiExc(CScsiExc::Miscompare, "Byte [%1] of the compared blocks differs.",
                       util::str(differs))
            .SetInformation(static_cast<std::uint32_t>(differs));
    }
    if (async != nullptr) {
        async->WriteFrom(data, static_cast<std::size_t>(bytes), lba * blockSize, bytes,
                         range.ForceUnitAccess);
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    unit->Write(data->data() + bytes, lba * blockSize, bytes);
    if (range.ForceUnitAccess) {
        if (HasVolatileCache(*unit)) {
            unit->Flush(lba * blockSize, bytes);
        }
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache16(io::io_dev_t& cdb, unsigned long lun) {
    CSynchronizeCache16Cdb fields;
    fields.Parse(cdb);
    return SynchronizeCache(fields.Get<FLogicalBlockAddress64>(), fields.Get<FNumberOfBlocks32>(),
                            lun);
}

SScsiCommandResponse CScsiDevice::WriteSame16(io::io_dev_t& cdb,
                                              unsigned long lun,
                                              const Buffer& data) {
    CWriteSame16Cdb fields;
    fields.Parse(cdb);
    const SBlockRange range{fields.Get<FLogicalBlockAddress64>(), fields.Get<FNumberOfBlocks32>(),
                            static_cast<unsigned int>(fields.Get<FFlags>())};
    return WriteSame(range, (range.Flags & 0x01) != 0, lun, data);
}

SScsiCommandResponse CScsiDevice::ServiceActionIn16(io::io_dev_t& cdb, unsigned long lun) {
    // Admit let only these two service actions through.
    // The two share one shape: READ CAPACITY (16) leaves the LBA field reserved.
    CGetLbaStatusCdb fields;
    fields.Parse(cdb);
    const std::uint64_t allocationLength = fields.Get<FAllocationLength32>();
    if ((fields.Get<FServiceAction>() & 0x1F) == kGetLbaStatus) {
        return GetLbaStatus(fields.Get<FLogicalBlockAddress64>(), allocationLength, lun);
    }
    return ReadCapacity16(allocationLength, lun);
}

SScsiCommandResponse CScsiDevice::GetLbaStatus(std::uint64_t lba,
                                               std::uint64_t allocationLength,
                                               unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
    if (lba >= blockCount) {
        CheckLbaRange(lba, 1, blockCount);
    }
    std::vector<SBlockStatus> extents;
    if (!CanUnmap(*unit)) {
        // Fully provisioned: every block is mapped.
        extents.push_back({lba, std::min<std::uint64_t>(blockCount - lba, 0xFFFFFFFF), false});
    } else {
        // Blocks that read as zeros are reported deallocated: unmapped blocks read so (LBPRZ),
        // and to the initiator the two are the same. One answer looks at a bounded stretch;
        // the initiator asks again from where it ends.
        const std::uint64_t room =
            allocationLength > CLbaStatusHeader::Size()
                ? (std::min<std::uint64_t>(allocationLength, 4096) - CLbaStatusHeader::Size()) /
                      CLbaStatusDescriptor::Size()
                : 0;
        const std::size_t most = static_cast<std::size_t>(std::max<std::uint64_t>(1, room));
        extents = ScanBlockStatus(
            *unit, lba, std::min(blockCount - lba, kStatusScanBytes / blockSize), blockSize, most);
    }
    CLbaStatusHeader header;
    header.Set<FParameterDataLength>(4 + extents.size() * CLbaStatusDescriptor::Size());
    auto answer = header.Serialize();
    for (const SBlockStatus& extent : extents) {
        CLbaStatusDescriptor descriptor;
        descriptor.Set<FLogicalBlockAddress64>(extent.Lba);
        descriptor.Set<FNumberOfBlocks32>(extent.Count);
        descriptor.Set<FProvisioningStatus>(extent.Deallocated ? 0x01 : 0x00);
        descriptor.AppendTo(*answer);
    }
    return SScsiCommandResponse::CreateGood(CutTo(std::move(answer), allocationLength), nullptr);
}

SScsiCommandResponse CScsiDevice::ReadCapacity16(std::uint64_t allocationLength,
                                                 unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const int blockSize = GetBlockSize(*unit);
    CReadCapacity16Data capacity;
    capacity.Set<FLastLogicalBlockAddress>(GetBlockCount(*unit, blockSize) - 1);
    capacity.Set<FBlockSize>(static_cast<std::uint32_t>(blockSize));
    // LOGICAL BLOCKS PER PHYSICAL BLOCK EXPONENT (SBC-3 5.16.2); LBA 0 starts a physical block.
    unsigned int exponent = 0;
    for (std::uint64_t blocks = GetPhysicalBlocks(*unit, static_cast<std::uint64_t>(blockSize));
         blocks > 1; blocks >>= 1) {
        ++exponent;
    }
    capacity.Set<FLogicalBlocksPerPhysicalBlockExponent>(exponent);
    if (CanUnmap(*unit)) {
        // LBPME and LBPRZ (SBC-3 5.16.2): thin provisioned, unmapped blocks read as zeros.
        capacity.Set<FLowestAlignedLogicalBlockAddress>(0xC000);
    }
    return SScsiCommandResponse::CreateGood(CutTo(capacity.Serialize(), allocationLength), nullptr);
}

SScsiCommandResponse CScsiDevice::ReportLuns(io::io_dev_t& cdb, const SItNexus& nexus) {
    CReportLunsCdb fields;
    fields.Parse(cdb);
    // SPC-4 6.33: the command clears REPORTED LUNS DATA HAS CHANGED for its nexus.
    SharedFor(nexus, nullptr, 0).Target->Clear(nexus, CScsiExc::ReportedLunsDataHasChanged);
    std::list<unsigned long> luns;
    m_Target->EnumLuns(luns);
    scsi::CLUNList list;
    for (const unsigned long lun : luns) {
        if (lun <= scsi::CLUNList::kMaxLun) {  // a unit beyond it has no address to list
            list.AddLun(lun);
        }
    }
    return SScsiCommandResponse::CreateGood(CutTo(list.Serial(), fields.Get<FAllocationLength32>()),
                                            nullptr);
}

SScsiCommandResponse CScsiDevice::PersistentReserveIn(io::io_dev_t& cdb, unsigned long lun) {
    CPersistentReserveInCdb fields;
    fields.Parse(cdb);
    const auto unit = m_Target->GetLunDevice(lun);
    const auto data = CReservations::ForLun(*m_Target, lun, unit)
                          ->PersistentReserveIn(fields.Get<FServiceAction>() & 0x1F);
    return SScsiCommandResponse::CreateGood(CutTo(data, fields.Get<FAllocationLength16>()),
                                            nullptr);
}

SScsiCommandResponse CScsiDevice::PersistentReserveOut(io::io_dev_t& cdb,
                                                       unsigned long lun,
                                                       const SItNexus& nexus,
                                                       const Buffer& data) {
    CPersistentReserveOutCdb fields;
    fields.Parse(cdb);
    const std::uint64_t length = fields.Get<FParameterListLength32>();
    if ((data ? data->size() : 0) < length) {
        throw CScsiExc(CScsiExc::ParameterListLengthError,
                       "Parameter list of [%1] bytes with [%2] bytes of data.", util::str(length),
                       util::str(data ? data->size() : 0));
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const std::vector<SItNexus> preempted =
        CReservations::ForLun(*m_Target, lun, unit)
            ->PersistentReserveOut(nexus, fields.Get<FServiceAction>() & 0x1F,
                                   static_cast<unsigned int>(fields.Get<FScopeAndType>()),
                                   length != 0 ? data->data() : nullptr,
                                   static_cast<std::size_t>(length));
    // PREEMPT AND ABORT: the preempted nexuses' tasks for the unit end without answers before
    // the command completes (SPC-4 5.13.11.2.5).
    if (!preempted.empty() && m_Session) {
        m_Session->AbortNexusTasks(preempted, unit);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::ReserveOrRelease(unsigned char opcode,
                                                   const Buffer& cdb,
                                                   unsigned long lun,
                                                   const SItNexus& nexus) {
    // Third-party reservations (3RDPTY of the 10-byte forms) and extents are not kept.
    if ((opcode == 0x56 || opcode == 0x57) && (CdbByte(cdb, 1) & 0x13) != 0) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Third-party or extent reservation.");
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const auto reservations = CReservations::ForLun(*m_Target, lun, unit);
    if (opcode == 0x16 || opcode == 0x56) {
        reservations->Reserve(nexus);
    } else {
        reservations->Release(nexus);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::MaintenanceIn(io::io_dev_t& cdb, unsigned long lun) {
    CReportSupportedOpCodesCdb fields;
    fields.Parse(cdb);
    const auto serviceAction = static_cast<unsigned int>(fields.Get<FServiceAction>() & 0x1F);
    if (serviceAction == kReportTargetPortGroups) {
        return ReportTargetPortGroups(static_cast<unsigned int>(fields.Get<FServiceAction>()) >> 5,
                                      fields.Get<FAllocationLength32>());
    }
    if (serviceAction != kReportSupportedOpCodes) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Unsupported MAINTENANCE IN service action [%1].", Hex2Str(serviceAction));
    }
    const auto options = static_cast<unsigned int>(fields.Get<FReportingOptions>());
    const auto unit = FindUnit(lun);
    const bool canUnmap = unit && CanUnmap(*unit);
    const bool timeouts = (options & 0x80) != 0;  // RCTD
    Buffer answer;
    if ((options & 0x07) == 0) {
        answer = MakeAllCommandsData(canUnmap, timeouts);
    } else {
        answer = MakeOneCommandData(
            options & 0x07, static_cast<unsigned int>(fields.Get<FRequestedOperationCode>()),
            static_cast<unsigned int>(fields.Get<FRequestedServiceAction>()), canUnmap, timeouts);
    }
    return SScsiCommandResponse::CreateGood(
        CutTo(std::move(answer), fields.Get<FAllocationLength32>()), nullptr);
}

SScsiCommandResponse CScsiDevice::ReportTargetPortGroups(unsigned int format,
                                                         std::uint64_t allocationLength) {
    // 000b: the length-only header; 001b: the extended header with the format type and the
    // implicit transition time.
    if (format > 1) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported parameter data format [%1].",
                       util::str(format));
    }
    auto data = std::make_shared<cnt::array_t<char>>(std::size_t{format == 1 ? 8u : 4u});
    if (format == 1) {
        (*data)[4] = 0x10;  // format type 001b; no transition time is given
    }
    for (const CTargetPortGroups::SGroup& group : m_Groups->GetGroups()) {
        // One target port of this target in each group: the group's tag is its relative target
        // port identifier. Every state but offline is supported (U_SUP, S_SUP, AN_SUP, AO_SUP
        // and T_SUP); the status code tells an implicit change (02h).
        const char descriptor[] = {
            static_cast<char>(AccessStateCode(group.state)),
            static_cast<char>(0x8F),
            static_cast<char>(group.tag >> 8),
            static_cast<char>(group.tag & 0xFF),
            0,
            static_cast<char>(group.changed ? 0x02 : 0x00),
            0,
            1,  // target port count
            0,
            0,
            static_cast<char>(group.tag >> 8),
            static_cast<char>(group.tag & 0xFF),
        };
        data->append(descriptor, sizeof(descriptor));
    }
    const std::size_t returnLength = data->size() - 4;
    for (std::size_t i = 0; i < 4; ++i) {
        (*data)[i] = static_cast<char>(returnLength >> (8 * (3 - i)));
    }
    return SScsiCommandResponse::CreateGood(CutTo(std::move(data), allocationLength), nullptr);
}

void CScsiDevice::UnknownScsi() {
    throw CScsiExc(CScsiExc::InvalidOpCode, "Unknown SCSI command.");
}

SScsiCommandResponse CScsiDevice::Read(const SBlockRange& range, unsigned long lun) {
    CheckNoProtection(range.Flags);
    return ReadBlocks(range.Lba, range.Count, lun);
}

SScsiCommandResponse CScsiDevice::Write(const SBlockRange& range,
                                        unsigned long lun,
                                        const Buffer& data) {
    CheckNoProtection(range.Flags);
    return WriteBlocks(range.Lba, range.Count, lun, data, (range.Flags & kFua) != 0);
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
    // The unit writes every byte (ILunDevice::Read), so the buffer is not zero-filled first.
    auto buffer =
        std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(bytes), cnt::uninitialized);
    if (auto* async = AsAsync(*unit)) {
        async->ReadInto(buffer, lba * blockSize);
    } else {
        unit->Read(bytes != 0 ? buffer->data() : nullptr, lba * blockSize, bytes);
    }
    return SScsiCommandResponse::CreateGood(std::move(buffer), nullptr);
}

SScsiCommandResponse CScsiDevice::WriteBlocks(std::uint64_t lba,
                                              std::uint64_t count,
                                              unsigned long lun,
                                              const Buffer& data,
                                              bool forceUnitAccess) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = count * blockSize;
    CheckTransferSize(bytes);
    CheckDataSize(data, bytes);
    const auto reservation =
        CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), lba, count, false);
    if (auto* async = AsAsync(*unit)) {
        // The unit puts FUA writes on stable storage itself.
        async->WriteFrom(data, 0, lba * blockSize, bytes, forceUnitAccess);
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    unit->Write(bytes != 0 ? data->data() : nullptr, lba * blockSize, bytes);
    // SBC-3 5.30: with FUA the blocks are on the medium, not only in a volatile cache, before
    // the command completes. Units without a cache write through already.
    // With the write cache disabled (MODE SELECT cleared WCE) every write does the same.
    if (bytes != 0 && HasVolatileCache(*unit) &&
        (forceUnitAccess || !CModeSettings::ForUnit(unit)->WriteCacheEnabled())) {
        unit->Flush(lba * blockSize, bytes);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::OrWrite(const SBlockRange& range,
                                          unsigned long lun,
                                          const Buffer& data) {
    CheckNoProtection(range.Flags);  // ORPROTECT
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(range.Lba, range.Count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = range.Count * blockSize;
    CheckTransferSize(bytes);
    CheckDataSize(data, bytes);
    if (bytes == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    // SBC-4 5.10: the blocks become the OR of what they hold and the Data-Out, with nothing
    // else changing them in between.
    const auto reservation =
        CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, range.Count, true);
    std::vector<char> blocks(static_cast<std::size_t>(bytes));
    unit->Read(blocks.data(), range.Lba * blockSize, bytes);
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        blocks[i] = static_cast<char>(blocks[i] | (*data)[i]);
    }
    unit->Write(blocks.data(), range.Lba * blockSize, bytes);
    if ((range.Flags & kFua) != 0 && HasVolatileCache(*unit)) {
        unit->Flush(range.Lba * blockSize, bytes);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::WriteAtomic(const SBlockRange& range,
                                              unsigned long lun,
                                              const Buffer& data) {
    CheckNoProtection(range.Flags);
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    if (range.Count > MaxAtomicBlocks(blockSize)) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "WRITE ATOMIC of [%1] blocks is beyond the limit of [%2].",
                       util::str(range.Count), util::str(MaxAtomicBlocks(blockSize)));
    }
    CheckLbaRange(range.Lba, range.Count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = range.Count * blockSize;
    CheckDataSize(data, bytes);
    if (bytes == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    // SBC-4 4.29: all blocks or none, and no other command sees a part: the range is held
    // exclusively, as COMPARE AND WRITE holds it, while the unit writes it in one call.
    const auto reservation =
        CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, range.Count, true);
    unit->Write(data->data(), range.Lba * blockSize, bytes);
    if ((range.Flags & kFua) != 0 && HasVolatileCache(*unit)) {
        unit->Flush(range.Lba * blockSize, bytes);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::ReadDefectData(const Buffer& cdb, bool twelveByte) {
    // SBC-3 5.11, 5.12: the medium has no defects; the empty list comes in the format asked,
    // with the lists asked for marked valid.
    const unsigned char flags = CdbByte(cdb, twelveByte ? 1 : 2) & 0x1F;
    std::uint64_t allocationLength = 0;
    Buffer answer;
    if (twelveByte) {
        allocationLength = (static_cast<std::uint64_t>(CdbByte(cdb, 6)) << 24) |
                           (CdbByte(cdb, 7) << 16) | (CdbByte(cdb, 8) << 8) | CdbByte(cdb, 9);
        const char header[8] = {0, static_cast<char>(flags), 0, 0, 0, 0, 0, 0};
        answer = std::make_shared<cnt::array_t<char>>(header, sizeof(header));
    } else {
        allocationLength = (static_cast<std::uint64_t>(CdbByte(cdb, 7)) << 8) | CdbByte(cdb, 8);
        const char header[4] = {0, static_cast<char>(flags), 0, 0};
        answer = std::make_shared<cnt::array_t<char>>(header, sizeof(header));
    }
    return SScsiCommandResponse::CreateGood(CutTo(std::move(answer), allocationLength), nullptr);
}

SScsiCommandResponse CScsiDevice::VerifyBlocks(const SBlockRange& range,
                                               unsigned long lun,
                                               const Buffer& data) {
    CheckNoProtection(range.Flags);
    // BYTCHK (SBC-3 5.24): 00b checks the medium only, which always reads back; 01b compares
    // the Data-Out with the blocks.
    const unsigned int byteCheck = (range.Flags >> 1) & 0x03;
    if (byteCheck > 1) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported BYTCHK [%1] of VERIFY.",
                       util::str(byteCheck));
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(range.Lba, range.Count, GetBlockCount(*unit, blockSize));
    if (byteCheck == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const std::uint64_t bytes = range.Count * blockSize;
    CheckTransferSize(bytes);
    CheckDataSize(data, bytes);
    if (bytes == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const std::uint64_t differs =
        FindMismatch(*unit, range.Lba * blockSize, data->data(), bytes, blockSize);
    if (differs != bytes) {
        throw CScsiExc(CScsiExc::Miscompare, "Block [%1] differs from the data sent.",
                       util::str(range.Lba + differs / blockSize));
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::WriteAndVerifyBlocks(const SBlockRange& range,
                                                       unsigned long lun,
                                                       const Buffer& data) {
    CheckNoProtection(range.Flags);
    // BYTCHK (SBC-3 5.40): 0 verifies the medium, which always reads back; 1 compares what
    // was written with the Data-Out.
    const unsigned int byteCheck = (range.Flags >> 1) & 0x03;
    if (byteCheck > 1) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unsupported BYTCHK [%1] of WRITE AND VERIFY.",
                       util::str(byteCheck));
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    CheckLbaRange(range.Lba, range.Count, GetBlockCount(*unit, blockSize));
    const std::uint64_t bytes = range.Count * blockSize;
    CheckTransferSize(bytes);
    CheckDataSize(data, bytes);
    const auto reservation =
        CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, range.Count, false);
    unit->Write(bytes != 0 ? data->data() : nullptr, range.Lba * blockSize, bytes);
    if (byteCheck == 1 && bytes != 0) {
        const std::uint64_t differs =
            FindMismatch(*unit, range.Lba * blockSize, data->data(), bytes, blockSize);
        if (differs != bytes) {
            throw CScsiExc(CScsiExc::Miscompare, "Block [%1] reads back other than written.",
                           util::str(range.Lba + differs / blockSize));
        }
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::PreFetch(const SBlockRange& range, unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    // Every block is as near as it gets already: nothing to load, so GOOD (SBC-3 5.8), after
    // the range check. Zero blocks means up to the end of the unit.
    CheckLbaRange(range.Lba, range.Count, GetBlockCount(*unit, blockSize));
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::WriteSame(const SBlockRange& range,
                                            bool noDataOutBuffer,
                                            unsigned long lun,
                                            const Buffer& data) {
    CheckNoProtection(range.Flags);
    const bool unmapAsked = (range.Flags & 0x08) != 0;
    if ((range.Flags & 0x10) != 0) {  // ANCHOR: no anchored state exists
        throw CScsiExc(CScsiExc::InvalidFieldInCdb, "WRITE SAME with ANCHOR.");
    }
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
    CheckLbaRange(range.Lba, range.Count, blockCount);
    // SBC-3 5.42: zero blocks means up to the end of the unit (the Block Limits page says
    // WSNZ 0).
    const std::uint64_t count = range.Count != 0 ? range.Count : blockCount - range.Lba;
    // NDOB: no Data-Out, the block is zeros (SBC-3 5.43).
    CheckDataSize(data, noDataOutBuffer ? 0 : blockSize);
    const bool zeros =
        noDataOutBuffer || std::all_of(data->begin(), data->end(), [](char c) { return c == 0; });
    const auto reservation =
        CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, count, false);
    if (unmapAsked && zeros && CanUnmap(*unit)) {
        // Unmapped blocks read as zeros, so unmapping writes the block asked for.
        unit->Unmap(range.Lba * blockSize, count * blockSize);
        m_Target->CountUnmappedBytes(count * blockSize);
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    if (auto* async = AsAsync(*unit)) {
        if (zeros) {
            async->WriteZeroes(range.Lba * blockSize, count * blockSize);
            return SScsiCommandResponse::CreateGood(nullptr, nullptr);
        }
        if (async->GetInfo().WriteSame) {
            async->WriteSame(data, range.Lba * blockSize, count * blockSize);
            return SScsiCommandResponse::CreateGood(nullptr, nullptr);
        }
    }
    // The block is written over the range from one buffer of a few copies of it: the memory
    // a command takes does not grow with its range.
    const std::uint64_t copies = std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize);
    std::vector<char> pattern(static_cast<std::size_t>(std::min(copies, count) * blockSize), 0);
    if (!noDataOutBuffer) {
        for (std::size_t at = 0; at < pattern.size(); at += blockSize) {
            std::memcpy(pattern.data() + at, data->data(), static_cast<std::size_t>(blockSize));
        }
    }
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, pattern.size() / blockSize);
        unit->Write(pattern.data(), (range.Lba + done) * blockSize, n * blockSize);
        done += n;
    }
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
    // Units that write through (the caching mode page says WCE 0 for them) have nothing to
    // flush; a unit with a volatile cache says so in its capabilities.
    if (HasVolatileCache(*unit)) {
        unit->Flush(lba * blockSize, count * blockSize);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

std::shared_ptr<ILunDevice> CScsiDevice::FindUnit(unsigned long lun) const {
    return m_Target->FindLun(lun).Device;
}

}  // namespace iscsilib::target
