/*
 * Runs SCSI commands against the units of one iSCSI target and turns every SCSI error or standard
 * exception met on the way into a CHECK CONDITION answer. CheckDataOut judges a write or verify by
 * its CDB and announced length; ExecuteScsiCommand then runs the command. Both pass through Admit,
 * which decodes the LUN and refuses what must not run. The opcode selects a handler that parses
 * the rest of the CDB, looks the unit up in the target and checks ranges before touching data. The
 * state kept between commands is the last reset count seen per LUN, guarded by a mutex.
 */
#include "iscsilib/target/scsi/ScsiDevice.h"

#include <algorithm>
#include <cstdio>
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
    // Ends as InternalTargetFailure: OpcodeOf gives 0xFF for a null CDB, and FailureMapping has no
    // entry for that value.
    if (!cdb) {
        throw exc::CRuntimeExc("No CDB.");
    }
    io::mem_dev_t cdbDevice(cdb);  // on the stack: parsing a CDB allocates nothing
    unsigned char opcode = 0;
    // The handlers go on parsing from this same stream, so the opcode must be consumed first and
    // exactly once. CheckDataOut keeps the same order with its own stream.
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
        case 0x9E: return ReadCapacity16(cdbDevice, lun);       // SERVICE ACTION IN (16), 0x10
        case 0xA0: return ReportLuns();                         // REPORT LUNS
        // UnknownScsi always throws, so control does not run off the end of this function.
        default: UnknownScsi();
    }
    // clang-format on
}

namespace {

// What a failure other than a SCSI error (the unit's own errors, an unknown LUN, a failed
// allocation) becomes, by command: the sense kind answered and the one line logged.
struct SFailureMapping {
    CScsiExc::EScsiError Kind;
    const char* Text;         // "[%1]" is the LUN
    // Applies only once Admit has let the command through. With true, an error meant for the
    // initiator, such as a bad field, is hidden behind Kind, so checks whose sense must survive
    // belong in Admit.
    bool ReplacesScsiErrors;  // a CScsiExc of the body is replaced too
};

// Looked up before the command runs, so that both catch blocks of ExecuteScsiCommand can use it. A
// new opcode in the dispatch switch falls to the default here until it gets its own case.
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
            // A null Text makes MapFailure log the general line with opcode and LUN, and the error
            // then carries no text of its own.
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

constexpr unsigned char kFua = 0x08;  // byte 1 of WRITE (10) and (16): force unit access

constexpr unsigned char kInquiry = 0x12;
constexpr unsigned char kServiceActionIn16 = 0x9E;
constexpr unsigned char kReportLuns = 0xA0;
constexpr unsigned char kReadCapacity16 = 0x10;  // service action of SERVICE ACTION IN (16)

// Peripheral qualifier 011b and device type 1Fh (SPC-3 6.4.2): no unit at this LUN.
constexpr unsigned char kNoUnitDeviceType = 0x7F;

// Commands that change the medium or deallocate blocks (SBC-3 5): a read-only unit refuses
// them, also those the device does not implement, before anything else is looked at.
bool ChangesTheMedium(unsigned char opcode) {
    // UNMAP (0x42) shows the effect: on a read-only unit it is answered with WriteProtected, on a
    // writable one it reaches the default of the dispatch switch and gets InvalidOpCode.
    // SYNCHRONIZE CACHE is not listed, so a read-only unit still accepts it.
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

// The cast matters where char is signed: 0x8A would otherwise become -118 and match no case. A
// missing or empty CDB gives 0xFF, which no switch here handles, so it takes the default paths.
unsigned char OpcodeOf(const std::shared_ptr<cnt::array_t<char>>& cdb) {
    return cdb && !cdb->empty() ? static_cast<unsigned char>((*cdb)[0]) : 0xFF;
}

// CDB byte i, or 0 beyond the end of a short CDB.
unsigned char CdbByte(const std::shared_ptr<cnt::array_t<char>>& cdb, std::size_t i) {
    return cdb && cdb->size() > i ? static_cast<unsigned char>((*cdb)[i]) : 0;
}

std::string HexOpcode(unsigned char opcode) {
    // Four characters and the terminator need five bytes, for example "0x2A".
    char text[8];
    std::snprintf(text, sizeof(text), "0x%02X", opcode);
    return text;
}

// The LUN as operators read it: the unit's number, or the raw field of an address that
// reaches no unit.
std::string LunText(unsigned long lunField) {
    // The decoded number is used only when DecodeLun reports success; otherwise the undecoded
    // field is printed in hexadecimal, so that the log still shows what the initiator sent.
    unsigned long lun = 0;
    return scsi::CLUNList::DecodeLun(lunField, lun) ? util::str(lun)
                                                    : "0x" + util::hexstr64(lunField);
}

void LogCommandFailure(const std::shared_ptr<cnt::array_t<char>>& cdb,
                       unsigned long lunField,
                       const std::exception& e) {
    // A missing CDB is logged as "none", which keeps it apart from a CDB whose first byte really
    // is 0xFF.
    const std::string opcode = cdb && !cdb->empty() ? HexOpcode(OpcodeOf(cdb)) : "none";
    IscsiLog().err(util::str_format("SCSI command [%1] for logical unit [%2] failed.",
                                    {opcode, LunText(lunField)}),
                   e);
}

// Logs a failure once and returns the SCSI error it is answered with.
CScsiExc MapFailure(const SFailureMapping& mapping,
                    const std::shared_ptr<cnt::array_t<char>>& cdb,
                    unsigned long lunField,
                    const std::exception& e) {
    // Both branches log exactly once, so callers must not log the same exception again. The
    // original exception goes to the log only; the initiator's error is built from the mapping.
    if (mapping.Text == nullptr) {
        LogCommandFailure(cdb, lunField, e);
        return CScsiExc(mapping.Kind);
    }
    const std::string text = util::str_format(mapping.Text, {LunText(lunField)});
    IscsiLog().err(text, e);
    return CScsiExc(mapping.Kind, text);
}

void CheckTransferSize(std::uint64_t bytes) {
    // The limit itself is still allowed. Callers check before they allocate or call the unit, so
    // that a CDB cannot make the target reserve an arbitrary amount of memory.
    if (bytes > CScsiDevice::kMaxTransferBytes) {
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Transfer of [%1] bytes is larger than the limit of [%2] bytes.",
                       util::str(bytes), util::str(CScsiDevice::kMaxTransferBytes));
    }
}

// The size must match exactly: surplus bytes are refused like missing ones, and null data counts
// as zero bytes. Eight blocks of 512 bytes need 4096 bytes. After this check passes with a nonzero
// size, callers may dereference data. The exception is not a CScsiExc, so it is answered through
// the command's FailureMapping.
void CheckDataSize(const std::shared_ptr<cnt::array_t<char>>& data, std::uint64_t bytes) {
    const std::uint64_t have = data ? data->size() : 0;
    if (have != bytes) {
        throw exc::CRuntimeExc("Not enough data.");
    }
}

// Rounds down, so a partial block at the end cannot be addressed. A unit of 1000000 bytes with
// 512-byte blocks has 1953 blocks, and its last 64 bytes are out of reach.
std::uint64_t GetBlockCount(ILunDevice& unit, std::uint64_t blockSize) {
    return unit.GetSize() / blockSize;
}

// deviceType: peripheral qualifier and device type, 0 for a direct-access block device.
std::shared_ptr<cnt::array_t<char>> MakeStandardInquiryData(unsigned char deviceType = 0x00) {
    CStandardInquiryData inquiry;
    inquiry.Set<FDeviceType>(deviceType);
    inquiry.Set<FVersion>(0x04);    // SPC-2
    inquiry.Set<FInqFlags1>(0x52);  // bit 6, HISUP, response data format 2
    // The field counts the bytes that follow it, and it is byte 4 of the data, hence the five
    // bytes taken off.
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
    // Counts the page codes listed below. The list must agree with the cases in Inquiry: a page
    // added there needs a field here and a larger length.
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
    // With a serial of 12 characters the designator has 8 + 12 = 20, and the page length becomes 4
    // + 20 = 24.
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

// Init fills a freshly built page and takes nothing else. Pages that depend on the unit are passed
// as lambdas that capture it, see ModeSense.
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

    // Summed from the layouts at compile time. The assertion stops the build when a layout changes
    // size, because the length announced in the header depends on it.
    constexpr std::size_t kSize = CModeParameterHeader::Size() + CDisconnectReconnectPage::Size() +
                                  CFormatDevicePage::Size() + CRigidDiskGeometryPage::Size() +
                                  CCachingPage::Size() + CControlModePage::Size() +
                                  CInformationalExceptionsPage::Size();
    static_assert(kSize == 120);
    auto buffer = std::make_shared<cnt::array_t<char>>();
    buffer->reserve(kSize);
    // The mode data length leaves out its own byte: 120 - 1 = 119. In MODE SENSE (6) this field is
    // a single byte, which limits how many pages can be added.
    MakeModeHeader(kSize - 1, unit, writeProtected).AppendTo(*buffer);
    // The pages follow in ascending order of page code: 0x02, 0x03, 0x04, 0x08, 0x0A, 0x1C. Keep
    // that order when adding one, and add its size to kSize as well.
    reconnect.AppendTo(*buffer);
    format.AppendTo(*buffer);
    geometry.AppendTo(*buffer);
    caching.AppendTo(*buffer);
    control.AppendTo(*buffer);
    exceptions.AppendTo(*buffer);
    return buffer;
}

}  // namespace

CScsiDevice::CScsiDevice(std::shared_ptr<CIscsiTarget> target) : m_Target(std::move(target)) {
    std::list<unsigned long> luns;
    // Starts from the current reset counts, so that resets from before this object existed are not
    // reported as unit attentions.
    m_Target->EnumLuns(luns);
    for (const unsigned long lun : luns) {
        m_SeenResets[lun] = m_Target->FindLun(lun).Resets;
    }
}

// Returns true once per change of the count and remembers the new value, so asking also clears the
// condition. Several resets between two commands give one report: with 2 seen and 5 now, the first
// call returns true and the next false.
bool CScsiDevice::TakeUnitAttention(unsigned long lun, std::uint64_t resets) const {
    // Comparison and update happen under one lock; otherwise two commands running at the same time
    // could both report the same reset.
    std::lock_guard<std::mutex> lock(m_ResetsMutex);
    std::uint64_t& seen = m_SeenResets[lun];
    if (seen == resets) {
        return false;
    }
    // Written through the reference, so it updates the entry in the map. A LUN without an entry
    // from the constructor gets one at the lookup above, starting from zero.
    seen = resets;
    return true;
}

SScsiCommandResponse CScsiDevice::ExecuteScsiCommand(std::shared_ptr<cnt::array_t<char>> cdb,
                                                     std::shared_ptr<cnt::array_t<char>> data,
                                                     unsigned long lunField) {
    const unsigned char opcode = OpcodeOf(cdb);
    const SFailureMapping mapping = FailureMapping(opcode);
    bool admitted = false;  // the errors of Admit are answered as they are
    try {
        unsigned long lun = 0;
        // An answer from Admit is complete and ends the command here. A refusal arrives as an
        // exception instead, and then lun must not be relied on.
        if (auto answer = Admit(cdb, lunField, lun)) {
            return *answer;
        }
        // Must come after Admit and before the command body: the handler below uses it to tell a
        // refusal from an error of the command itself.
        admitted = true;
        // The data can be moved because nothing below needs it, but the CDB is passed as a copy of
        // the pointer since the catch blocks still log it.
        return ExecuteScsiCommandImpl(cdb, std::move(data), lun);
    } catch (const CScsiExc& e) {
        // A bad page code in INQUIRY keeps its InvalidFieldInCdb, while a SCSI error raised inside
        // READ CAPACITY is replaced by InternalTargetFailure.
        if (!admitted || !mapping.ReplacesScsiErrors) {
            LogCommandFailure(cdb, lunField, e);
            return SScsiCommandResponse::CreateError(e);
        }
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lunField, e));
    } catch (const std::exception& e) {
        // Covers failures such as std::bad_alloc, including those raised in Admit. This handler
        // has to stay behind the one for CScsiExc, which is also a std::exception and would be
        // caught here first.
        return SScsiCommandResponse::CreateError(MapFailure(mapping, cdb, lunField, e));
    }
}

// Three outcomes: no value means go on with lun, a value is the finished answer, and an exception
// is a refusal. The checks run in a fixed order: unit present, reset pending, write protection,
// service action. A write to a read-only unit just after a reset therefore reports the reset first
// and the write protection on the retry.
std::optional<SScsiCommandResponse> CScsiDevice::Admit(const Buffer& cdb,
                                                       unsigned long lunField,
                                                       unsigned long& lun) const {
    const unsigned char opcode = OpcodeOf(cdb);
    if (opcode == kReportLuns) {  // answered for any LUN, also when the target has none
        // Leaves lun as the caller set it; ReportLuns does not use it.
        return std::nullopt;
    }
    // Device, reset count and access come from a single lookup, so they describe the same state of
    // the unit. An address that cannot be decoded gives an empty entry and is treated like an
    // unknown LUN.
    const CIscsiTarget::SLun unit =
        scsi::CLUNList::DecodeLun(lunField, lun) ? m_Target->FindLun(lun) : CIscsiTarget::SLun{};
    if (!unit.Device) {
        // SPC-3 4.5.6 / 6.4.2: standard INQUIRY data says there is no unit; the rest is refused.
        if (opcode == kInquiry && (CdbByte(cdb, 1) & 0x01) == 0) {
            // With EVPD set, INQUIRY is refused like the other commands, as there is no unit whose
            // pages could be described. A CDB of one byte counts as EVPD clear, because CdbByte
            // gives 0 there.
            return SScsiCommandResponse::CreateGood(MakeStandardInquiryData(kNoUnitDeviceType),
                                                    nullptr);
        }
        throw CScsiExc(CScsiExc::LogicalUnitNotSupported, "No logical unit at LUN [%1].",
                       LunText(lunField));
    }
    // SAM-3 5.9.7: INQUIRY (and REPORT LUNS, above) neither report nor clear it.
    if (opcode != kInquiry && TakeUnitAttention(lun, unit.Resets)) {
        // TakeUnitAttention has already recorded the reset, so the initiator's retry passes this
        // point.
        throw CScsiExc(CScsiExc::ResetOccurred, "Logical unit [%1] was reset.", util::str(lun));
    }
    if (unit.Access == CIscsiTarget::ELunAccess::ReadOnly && ChangesTheMedium(opcode)) {
        throw CScsiExc(CScsiExc::WriteProtected, "Logical unit [%1] is read-only.", util::str(lun));
    }
    // The service action selects the command (SPC-3 4.3.3).
    if (opcode == kServiceActionIn16 && (CdbByte(cdb, 1) & 0x1F) != kReadCapacity16) {
        // Checked here and not in ReadCapacity16, where FailureMapping would turn the error into
        // InternalTargetFailure. Only the low five bits count: byte 1 of 0x30 still selects 0x10,
        // while 0x12 is refused.
        throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                       "Unsupported service action [%1] of SERVICE ACTION IN (16).",
                       Hex2Str(CdbByte(cdb, 1) & 0x1F));
    }
    return std::nullopt;
}

// Lets a command be refused before its Data-Out is transferred. No value means no objection, not
// success: the command must still go through ExecuteScsiCommand, which repeats the checks and
// gives the answer.
std::optional<SScsiCommandResponse> CScsiDevice::CheckDataOut(Buffer cdb,
                                                              unsigned long lunField,
                                                              std::uint64_t expectedLength) {
    try {
        // Judged before the CDB is looked at, so an oversized announcement is refused whatever the
        // command is.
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
        // The finished answer is dropped here, as ExecuteScsiCommand builds it again. A refusal
        // leaves as an exception and is returned below; that matters for a pending reset, which
        // this call has already marked as seen.
        if (Admit(cdb, lunField, lun)) {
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
                // BYTCHK sits in bits 1 and 2: flags of 0x02 give 1 and go on. With 0 there is no
                // data to measure, and 2 or 3 are left for Verify to refuse.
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
                // For other commands the announced length is held only against the general limit
                // above.
                return std::nullopt;
        }
        std::shared_ptr<ILunDevice> unit;
        try {
            unit = m_Target->GetLunDevice(lun);
        } catch (const std::exception&) {
            // The unit can be removed after Admit has seen it. ExecuteScsiCommand looks it up
            // again and reports the failure through its mapping.
            return std::nullopt;
        }
        const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
        // Same checks in the same order as WriteBlocks, so a bad range is reported before a wrong
        // length.
        CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
        const std::uint64_t bytes = count * blockSize;
        CheckTransferSize(bytes);
        // Residuals are not supported for writes: the initiator sends exactly what it writes.
        if (bytes != expectedLength) {
            // Writing 8 blocks of 512 bytes needs an announced length of exactly 4096; 2048 and
            // 8192 are both refused. A transfer of zero blocks needs a length of 0.
            throw CScsiExc(CScsiExc::InvalidFieldInCdb,
                           "Expected data transfer length of [%1] bytes differs from the [%2] "
                           "bytes the command writes.",
                           util::str(expectedLength), util::str(bytes));
        }
        return std::nullopt;
    } catch (const CScsiExc& e) {
        LogCommandFailure(cdb, lunField, e);
        return SScsiCommandResponse::CreateError(e);
    }
}

SScsiCommandResponse CScsiDevice::TestUnitReady() {
    // Nothing is left to test: Admit has already found the unit and reported any pending reset.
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
            // Pages 0x80 and 0x83 derive the serial from the same target name and LUN, so both
            // identify the unit alike. Changing either input gives the unit a new identity for
            // initiators.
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
    // FindLun is used instead of GetLunDevice because the access mode is needed too, and it should
    // come from the same lookup as the device.
    const CIscsiTarget::SLun found = m_Target->FindLun(lun);
    const std::shared_ptr<ILunDevice>& unit = found.Device;
    if (!unit) {
        // Possible although Admit found a unit, since this is a second lookup. It is answered as
        // InternalTargetFailure.
        throw exc::CRuntimeExc("No LU found.");
    }
    const bool writeProtected = found.Access == CIscsiTarget::ELunAccess::ReadOnly;
    Buffer answer;
    switch (page) {
        case 0x02:
            answer = MakeOneModePage<CDisconnectReconnectPage>(InitReconnectModePage, unit,
                                                               writeProtected);
            break;
        case 0x03:
            answer = MakeOneModePage<CFormatDevicePage>(InitDeviceModePage, unit, writeProtected);
            break;
        case 0x04:
            answer = MakeOneModePage<CRigidDiskGeometryPage>(
                [&unit](CRigidDiskGeometryPage& p) { InitRigidDiskGeoModePage(p, unit); }, unit,
                writeProtected);
            break;
        case 0x08:
            answer = MakeOneModePage<CCachingPage>(
                [&unit](CCachingPage& p) { InitCachingModePage(p, HasVolatileCache(*unit)); }, unit,
                writeProtected);
            break;
        case 0x0A:
            answer = MakeOneModePage<CControlModePage>(InitControlModePage, unit, writeProtected);
            break;
        case 0x1C:
            answer = MakeOneModePage<CInformationalExceptionsPage>(InitIECModePage, unit,
                                                                   writeProtected);
            break;
        case 0x3F:
            answer = MakeAllModePages(unit, writeProtected);
            break;
        default:
            throw CScsiExc(CScsiExc::InvalidFieldInCdb, "Unexpected page control [%1].",
                           Hex2Str(page));
    }
    return SScsiCommandResponse::CreateGood(std::move(answer), nullptr);
}

SScsiCommandResponse CScsiDevice::ReadCapacity10(unsigned long lun) {
    // From here on even a SCSI error is answered as InternalTargetFailure, because the mapping of
    // opcode 0x25 replaces it.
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
    // Only the FUA bit is taken from the flags; a byte of 0x18 forces unit access just as 0x08
    // does.
    return WriteBlocks(fields.Get<FLogicalBlockAddress>(), fields.Get<FTransferLength>(), lun, data,
                       (fields.Get<FFlags>() & kFua) != 0);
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
    // Applies also when no bytes are compared, so a VERIFY past the end of the unit fails with
    // either BYTCHK value.
    CheckLbaRange(lba, count, GetBlockCount(*unit, blockSize));
    if (byteCheck == 0) {
        return SScsiCommandResponse::CreateGood(nullptr, nullptr);
    }
    const std::uint64_t bytes = count * blockSize;
    CheckDataSize(data, bytes);
    // The piece size is rounded down to whole blocks but never below one. Blocks of 520 bytes give
    // 1048576 / 520 = 2016 blocks, or 1048320 bytes; a block larger than the limit is read whole.
    const std::uint64_t chunk =
        std::max<std::uint64_t>(1, kVerifyChunkBytes / blockSize) * blockSize;
    // Sized for the smaller of one piece and the whole transfer, then reused for each piece. With
    // zero blocks it is empty and the loop does not run.
    std::vector<char> stored(static_cast<std::size_t>(std::min(chunk, bytes)));
    for (std::uint64_t done = 0; done < bytes;) {
        // The last piece may be shorter: 2621440 bytes with 512-byte blocks are read as 1048576,
        // 1048576 and 524288.
        const std::uint64_t n = std::min(chunk, bytes - done);
        unit->Read(stored.data(), lba * blockSize + done, n);
        const char* sent = data->data() + done;
        const auto differ = std::mismatch(stored.data(), stored.data() + n, sent);
        if (differ.first != stored.data() + n) {
            // Turns the first differing byte into a block address. With LBA 100, 1048576 bytes
            // done, a difference at offset 700 and 512-byte blocks, this is 100 + 1049276 / 512 =
            // 2149.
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
                       data, (fields.Get<FFlags>() & kFua) != 0);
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
    // The field holds the address of the last block, not the count: 2097152 blocks give 2097151.
    capacity.Set<FLastLogicalBlockAddress>(GetBlockCount(*unit, blockSize) - 1);
    capacity.Set<FBlockSize>(static_cast<std::uint32_t>(blockSize));
    // The one answer cut to the CDB's allocation length (SBC-3 5.16).
    const std::size_t n = static_cast<std::size_t>(
        std::min<std::uint64_t>(allocationLength, CReadCapacity16Data::Size()));
    // Copies only the first n bytes. A length of 12 returns the last block address and the block
    // size, 0 returns an empty answer, and a length beyond the structure adds no padding.
    return SScsiCommandResponse::CreateGood(
        std::make_shared<cnt::array_t<char>>(reinterpret_cast<const char*>(capacity.Data()), n),
        nullptr);
}

SScsiCommandResponse CScsiDevice::ReportLuns() {
    std::list<unsigned long> luns;
    // Works without any unit: an empty target still gets a GOOD answer with a list that has no
    // entries.
    m_Target->EnumLuns(luns);
    scsi::CLUNList list;
    for (const unsigned long lun : luns) {
        if (lun <= scsi::CLUNList::kMaxLun) {  // a unit beyond it has no address to list
            list.AddLun(lun);
        }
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
    // Cannot overflow in practice: the count has at most 32 bits in the CDB, and the product is
    // computed in 64 bits.
    const std::uint64_t bytes = count * blockSize;
    CheckTransferSize(bytes);
    auto buffer = std::make_shared<cnt::array_t<char>>(static_cast<std::size_t>(bytes));
    // A read of zero blocks still reaches the unit, with a null pointer and zero bytes, so
    // ILunDevice implementations must accept that. WriteBlocks does the same.
    unit->Read(bytes != 0 ? buffer->data() : nullptr, lba * blockSize, bytes);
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
    // Comes after the range and limit checks, so that those errors reach the initiator with their
    // own sense instead of being covered by LogicalUnitFailure. It must precede the write, which
    // reads that many bytes from data.
    CheckDataSize(data, bytes);
    unit->Write(bytes != 0 ? data->data() : nullptr, lba * blockSize, bytes);
    // SBC-3 5.30: with FUA the blocks are on the medium, not only in a volatile cache, before
    // the command completes. Units without a cache write through already.
    if (forceUnitAccess && bytes != 0) {
        if (auto* flush = dynamic_cast<ILunFlush*>(unit.get())) {
            // Flushes just the range written above, and only after the write, so the new data is
            // what reaches the medium. An exception here fails the whole command, although the
            // write itself was accepted.
            flush->Flush(lba * blockSize, bytes);
        }
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

SScsiCommandResponse CScsiDevice::SynchronizeCache(std::uint64_t lba,
                                                   std::uint64_t count,
                                                   unsigned long lun) {
    const auto unit = m_Target->GetLunDevice(lun);
    const std::uint64_t blockSize = static_cast<std::uint64_t>(GetBlockSize(*unit));
    const std::uint64_t blockCount = GetBlockCount(*unit, blockSize);
    // Must come before the subtraction below: the values are unsigned, and an LBA past the end
    // would wrap to a huge count.
    CheckLbaRange(lba, count, blockCount);
    if (count == 0) {  // SBC-3 5.22: zero blocks means up to the end of the unit
        // For LBA 1000 on a unit of 4096 blocks this gives 3096.
        count = blockCount - lba;
    }
    // Units that write through (the caching mode page says WCE 0 for them) have nothing to
    // flush; a unit with a volatile cache implements ILunFlush.
    if (auto* flush = dynamic_cast<ILunFlush*>(unit.get())) {
        // ILunFlush takes bytes, so both values are converted from blocks. The transfer limit is
        // not applied, since no data moves to or from the initiator.
        flush->Flush(lba * blockSize, count * blockSize);
    }
    return SScsiCommandResponse::CreateGood(nullptr, nullptr);
}

}  // namespace iscsilib::target
