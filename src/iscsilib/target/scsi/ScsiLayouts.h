// Every CDB and returned-data layout of the SCSI device, declared once: the declaration is the
// wire layout (SPC-3, SBC-2), the storage the handlers fill, and the field names. Used by
// CScsiDevice, CScsiExc and the mode page builders, on the calling session thread.
#pragma once

#include "iscsilib/target/scsi/FieldTypes.h"
#include "iscsilib/target/scsi/Fields.h"
#include "iscsilib/target/scsi/InDataFields.h"

namespace iscsilib::target::scsi_impl {

// CDBs. Each covers 16 bytes, the shortest CDB the PDU layer delivers; whole bytes only, so
// "Flags" is all of byte 1 and "PageControl" all of byte 2.
using CInquiryCdb = TFields<0x12, FFlags, FCodePage, FAllocationLength16, FControl, FReserved<10>>;
using CModeSense6Cdb =
    TFields<0x1A, FDBD, FPageControl, FSubPageCode, FAllocationLength8, FControl, FReserved<10>>;
using CRead10Cdb = TFields<0x28,
                           FFlags,
                           FLogicalBlockAddress,
                           FGroup,
                           FTransferLength,
                           FVendorUnique,
                           FReserved<6>>;
using CWrite10Cdb =
    TFields<0x2A, FFlags, FLogicalBlockAddress, FGroup, FTransferLength, FControl, FReserved<6>>;
using CVerify10Cdb = TFields<0x2F,
                             FFlags,
                             FLogicalBlockAddress,
                             FGroup,
                             FVerificationLength,
                             FControl,
                             FReserved<6>>;
using CSynchronizeCache10Cdb =
    TFields<0x35, FFlags, FLogicalBlockAddress, FGroup, FNumberOfBlocks, FControl, FReserved<6>>;
using CRead16Cdb =
    TFields<0x88, FFlags, FLogicalBlockAddress64, FTransferLength32, FGroup, FControl>;
using CWrite16Cdb =
    TFields<0x8A, FFlags, FLogicalBlockAddress64, FTransferLength32, FGroup, FControl>;
using CSynchronizeCache16Cdb =
    TFields<0x91, FFlags, FLogicalBlockAddress64, FNumberOfBlocks32, FGroup, FControl>;
// SERVICE ACTION IN (16), answered as READ CAPACITY (16) whatever the service action.
using CServiceActionIn16Cdb =
    TFields<0x9E, FServiceAction, FRsvd64_1, FAllocationLength32, FRsvd8_1, FControl>;

// INQUIRY data and VPD pages.
using CStandardInquiryData = TInDataFields<FDeviceType,
                                           FRemovable,
                                           FVersion,
                                           FInqFlags1,
                                           FAdditionalLength,
                                           FInqFlags2,
                                           FInqFlags3,
                                           FInqFlags4,
                                           FVendorID,
                                           FProductID,
                                           FRevisionLevel,
                                           FReserved<20>,
                                           FRsvd16_1,
                                           FVersionDescription1,
                                           FVersionDescription2,
                                           FVersionDescription3>;
using CSupportedVpdPages =
    TInDataFields<FDeviceType, FCodePage, FRsvd8_1, FPageLength, FPage1, FPage2, FPage3>;
using CUnitSerialNumberPage =
    TInDataFields<FDeviceType, FCodePage, FRsvd8_1, FPageLength, FProductSerialNumber>;
using CDeviceIdentificationPage = TInDataFields<FDeviceType,
                                                FCodePage,
                                                FRsvd8_1,
                                                FPageLength,
                                                FCodeSet,
                                                FAssociation,
                                                FRsvd8_2,
                                                FIndetifierLength,
                                                FIndetifier>;

// Capacity data.
using CReadCapacity10Data = TInDataFields<FBlocksNum, FBlockSize>;
using CReadCapacity16Data = TInDataFields<FLastLogicalBlockAddress, FBlockSize, FReserved<20>>;

// MODE SENSE (6): the header with one short block descriptor, then the pages.
using CModeParameterHeader = TInDataFields<FModeDataLength,
                                           FMediumType,
                                           FDeviceSpecificParameter,
                                           FBlockDescriptorLength,
                                           FBlocksNum,
                                           FBlockSize>;
using CDisconnectReconnectPage = TInDataFields<FPageCode,
                                               FPageLength,
                                               FBufferFullRatio,
                                               FBufferEmptyRatio,
                                               FBusInactivityLimit,
                                               FBusDisconnectTime,
                                               FBusConnectTime,
                                               FMaximumBurstSize,
                                               FDataTransferDisconnect,
                                               FRsvd8_1,
                                               FFirstBurstSize>;
using CFormatDevicePage = TInDataFields<FPageCode,
                                        FPageLength,
                                        FTracksPerZone,
                                        FAlternateSectorsPerZone,
                                        FAlternateTracksPerZone,
                                        FAlternateTracksPerLogicalUnit,
                                        FSectorsPerTrack,
                                        FBytesPerPhysicalSector,
                                        FInterleave,
                                        FTrackSkewFactor,
                                        FCylinderSkewFactor,
                                        FDeviceFlags,
                                        FReserved<3>>;
using CRigidDiskGeometryPage = TInDataFields<FPageCode,
                                             FPageLength,
                                             FNumberOfCylinders,
                                             FNumberOfHeads,
                                             FStartWritePrecom,
                                             FStartReducedCurrent,
                                             FDriveStepRate,
                                             FLandZoneCyclinder,
                                             FRotationalPositionLock,
                                             FRotationOffset,
                                             FRsvd8_1,
                                             FRoataionRate,
                                             FReserved<2>>;
using CCachingPage = TInDataFields<FPageCode,
                                   FPageLength,
                                   FFlags,
                                   FPriorityFlags,
                                   FDisablePreFetchLen,
                                   FMinimumPreFetch,
                                   FMaximumPreFetch,
                                   FMaximumPreFetchCelling,
                                   FVendorFlags,
                                   FNumOfCacheSegments,
                                   FCacheSegmentSize,
                                   FRsvd8_1,
                                   FNonCacheSegmentSize>;
using CControlModePage = TInDataFields<FPageCode,
                                       FPageLength,
                                       FFlags1,
                                       FFlags2,
                                       FFlags3,
                                       FAutoLoadMode,
                                       FReadyAERHoldoffPeriod,
                                       FBusyTimeoutPeriod,
                                       FExtendedTime>;
using CInformationalExceptionsPage =
    TInDataFields<FPageCode, FPageLength, FFlags, FRsvd8_1, FIntervalTimer, FReportCount>;

// The 2-byte SenseLength of RFC 3720 (10.4.7.1) followed by fixed-format sense data (SPC-3 4.5.3).
using CSenseBuffer = TInDataFields<FSenseDataLen,
                                   FFlags,
                                   FRsvd8_1,
                                   FSenseKey,
                                   FRsvd32_1,
                                   FAdditionalLength,
                                   FRsvd32_2,
                                   FASC,
                                   FASCQ>;

// The sum includes the opcode, which is the template's first argument and takes one byte. INQUIRY
// and MODE SENSE (6) use 6 bytes, so FReserved<10> pads them to 16; the 10-byte commands add
// FReserved<6>. READ (10), for example, is 1 + 1 + 4 + 1 + 2 + 1 = 10, plus 6. The 16-byte
// commands need no padding: READ (16) is 1 + 1 + 8 + 4 + 1 + 1, with the group byte after the
// transfer length instead of before it. A field that changes width must be balanced by the
// padding, or the build stops here.
static_assert(CInquiryCdb::Size() == 16 && CModeSense6Cdb::Size() == 16 &&
                  CRead10Cdb::Size() == 16 && CWrite10Cdb::Size() == 16 &&
                  CVerify10Cdb::Size() == 16 && CSynchronizeCache10Cdb::Size() == 16 &&
                  CRead16Cdb::Size() == 16 && CWrite16Cdb::Size() == 16 &&
                  CSynchronizeCache16Cdb::Size() == 16 && CServiceActionIn16Cdb::Size() == 16,
              "every CDB layout covers a 16-byte CDB");
// Eight single bytes, then vendor 8, product 16 and revision 4 end the classic 36-byte part. The
// 20 and 2 reserved bytes place the three 2-byte version descriptors at offset 58, which gives 58
// + 6 = 64. The standard's additional length leaves out the first 5 bytes, so it is 59 for the
// whole structure.
static_assert(CStandardInquiryData::Size() == 64);
// A 4-byte page header plus one byte for each of three page codes; the matching page length is 3.
// Listing another VPD page takes another field here and a new total.
static_assert(CSupportedVpdPages::Size() == 7);
// The 4-byte header leaves 48 bytes for the serial number, a fixed width whatever the length of
// the actual serial.
static_assert(CUnitSerialNumberPage::Size() == 52);
// The 4-byte page header and a 4-byte descriptor header leave 56 bytes for the identifier. Two
// lengths nest here: for a full page the outer one is 60 (64 - 4) and the inner one is 56 (64 -
// 8).
static_assert(CDeviceIdentificationPage::Size() == 64);
// Two 4-byte fields. In the standard the first one carries the address of the last block, not a
// count, so a disk of 1000 blocks is reported as 999. The same field type also stands in the mode
// block descriptor, so changing its width alters both layouts.
static_assert(CReadCapacity10Data::Size() == 8);
// The block address grows to 8 bytes here while the block size stays at 4, and the 20 reserved
// bytes fill the structure up to 32.
static_assert(CReadCapacity16Data::Size() == 32);
// Four header bytes plus the 8-byte block descriptor, so the first mode page starts at offset 12.
// The mode data length is a single byte that does not count itself. With all six pages below, the
// reply is 12 + 16 + 24 + 24 + 20 + 12 + 12 = 120 bytes and the length 119; anything over 256
// bytes in total would no longer fit that byte.
static_assert(CModeParameterHeader::Size() == 12);
// A mode page's length field leaves out the page code and the length byte itself, so it is Size()
// - 2 for each page here: 14 for this one.
static_assert(CDisconnectReconnectPage::Size() == 16);
// The 2-byte page header, nine 2-byte geometry fields, one flag byte and 3 reserved bytes: 2 + 18
// + 1 + 3 = 24, for a page length of 22.
static_assert(CFormatDevicePage::Size() == 24);
// Four fields are 3 bytes wide: the cylinder count, the two starting cylinders and the landing
// zone. They take 12 of the 24 bytes, and the fields between them sit at odd offsets, so a plain
// struct of native integers would not match this layout.
static_assert(CRigidDiskGeometryPage::Size() == 24);
// The last field is 3 bytes wide, preceded by one reserved byte: 16 + 1 + 3 = 20, for a page
// length of 18.
static_assert(CCachingPage::Size() == 20);
// Two header bytes, four single bytes and three 2-byte times make 12, for a page length of 10.
static_assert(CControlModePage::Size() == 12);
// Four single bytes are followed by two 4-byte fields, the interval timer and the report count, so
// the page length is again 10.
static_assert(CInformationalExceptionsPage::Size() == 12);
// The leading length takes 2 bytes and does not count itself, which leaves 14 bytes of sense data,
// ending right after ASCQ. Within these, the standard's additional length counts what follows its
// own byte, the eighth: 14 - 8 = 6. The additional length type is shared with the INQUIRY data, so
// its width has to suit both.
static_assert(CSenseBuffer::Size() == 16);

}  // namespace iscsilib::target::scsi_impl
