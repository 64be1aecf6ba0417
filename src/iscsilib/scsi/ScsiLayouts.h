// Every CDB and returned-data layout of the SCSI device, declared once: the declaration is the
// wire layout (SPC-3, SBC-2), the storage the handlers fill, and the field names. Used by
// CScsiDevice, CScsiExc and the mode page builders, on the calling thread (an event loop or a
// worker).
#pragma once

#include "iscsilib/scsi/FieldTypes.h"
#include "iscsilib/scsi/Fields.h"
#include "iscsilib/scsi/InDataFields.h"

namespace iscsilib::target::scsi_impl {

// CDBs. Each covers 16 bytes, the shortest CDB the PDU layer delivers; whole bytes only, so
// "Flags" is all of byte 1 and "PageControl" all of byte 2.
using CRequestSenseCdb =
    TFields<0x03, FFlags, FReserved<2>, FAllocationLength8, FControl, FReserved<10>>;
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

// The other block commands share a few shapes (SBC-3 5): the 6-byte form with a 21-bit LBA
// (the top bits of byte 1 are reserved) and an 8-bit length, the 12-byte form with a 32-bit
// LBA and a 32-bit length, and the 10- and 16-byte forms above.
using CBlock6Cdb = TFields<0x08, FLogicalBlockAddress21, FTransferLength8, FControl, FReserved<10>>;
using CBlock10Cdb = CRead10Cdb;
using CBlock12Cdb =
    TFields<0xA8, FFlags, FLogicalBlockAddress, FTransferLength32, FGroup, FControl, FReserved<4>>;
using CBlock16Cdb = CRead16Cdb;
using CWriteSame10Cdb = CSynchronizeCache10Cdb;
using CWriteSame16Cdb = CSynchronizeCache16Cdb;
using CUnmapCdb =
    TFields<0x42, FFlags, FRsvd32_1, FGroup, FParameterListLength, FControl, FReserved<6>>;
// PERSISTENT RESERVE IN and OUT (SPC-4 6.15, 6.16).
using CPersistentReserveInCdb =
    TFields<0x5E, FServiceAction, FReserved<5>, FAllocationLength16, FControl, FReserved<6>>;
using CPersistentReserveOutCdb = TFields<0x5F,
                                         FServiceAction,
                                         FScopeAndType,
                                         FReserved<2>,
                                         FParameterListLength32,
                                         FControl,
                                         FReserved<6>>;
using CCompareAndWriteCdb =
    TFields<0x89, FFlags, FLogicalBlockAddress64, FReserved<3>, FNumberOfBlocks8, FGroup, FControl>;
using CModeSense10Cdb = TFields<0x5A,
                                FDBD,
                                FPageControl,
                                FSubPageCode,
                                FReserved<3>,
                                FAllocationLength16,
                                FControl,
                                FReserved<6>>;
using CGetLbaStatusCdb =
    TFields<0x9E, FServiceAction, FLogicalBlockAddress64, FAllocationLength32, FRsvd8_1, FControl>;
using CReportLunsCdb = TFields<0xA0,
                               FRsvd8_1,
                               FSelectReport,
                               FReserved<3>,
                               FAllocationLength32,
                               FRsvd8_2,
                               FControl,
                               FReserved<4>>;
using CReportSupportedOpCodesCdb = TFields<0xA3,
                                           FServiceAction,
                                           FReportingOptions,
                                           FRequestedOperationCode,
                                           FRequestedServiceAction,
                                           FAllocationLength32,
                                           FRsvd8_1,
                                           FControl,
                                           FReserved<4>>;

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
                                           FReserved<22>,
                                           FVersionDescription1,
                                           FVersionDescription2,
                                           FVersionDescription3,
                                           FVersionDescription4,
                                           FReserved<30>>;
// The header of the supported VPD pages list; the page codes follow it, one byte each.
using CVpdPageHeader = TInDataFields<FDeviceType, FCodePage, FRsvd8_1, FPageLength>;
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

// Block Limits (SBC-3 6.5.3), Block Device Characteristics (6.5.2) and Logical Block
// Provisioning (6.5.4) VPD pages.
using CBlockLimitsPage = TInDataFields<FDeviceType,
                                       FCodePage,
                                       FPageLength16,
                                       FWsnz,
                                       FMaximumCompareAndWriteLength,
                                       FOptimalTransferLengthGranularity,
                                       FMaximumTransferLength,
                                       FOptimalTransferLength,
                                       FMaximumPrefetchLength,
                                       FMaximumUnmapLbaCount,
                                       FMaximumUnmapBlockDescriptorCount,
                                       FOptimalUnmapGranularity,
                                       FUnmapGranularityAlignment,
                                       FMaximumWriteSameLength,
                                       FMaximumAtomicTransferLength,
                                       FReserved<16>>;
using CBlockDeviceCharacteristicsPage = TInDataFields<FDeviceType,
                                                      FCodePage,
                                                      FPageLength16,
                                                      FMediumRotationRate,
                                                      FProductType,
                                                      FNominalFormFactor,
                                                      FReserved<56>>;
using CLogicalBlockProvisioningPage = TInDataFields<FDeviceType,
                                                    FCodePage,
                                                    FPageLength16,
                                                    FThresholdExponent,
                                                    FProvisioningFlags,
                                                    FProvisioningType,
                                                    FRsvd8_1>;

// Capacity data. In READ CAPACITY (16) data, LBPME and LBPRZ are the top bits of byte 14.
using CReadCapacity10Data = TInDataFields<FBlocksNum, FBlockSize>;
using CReadCapacity16Data = TInDataFields<FLastLogicalBlockAddress,
                                          FBlockSize,
                                          FRsvd8_1,
                                          FLogicalBlocksPerPhysicalBlockExponent,
                                          FLowestAlignedLogicalBlockAddress,
                                          FReserved<16>>;

// GET LBA STATUS data (SBC-3 5.5): the header, then one descriptor per extent.
using CLbaStatusHeader = TInDataFields<FParameterDataLength, FReserved<4>>;
using CLbaStatusDescriptor =
    TInDataFields<FLogicalBlockAddress64, FNumberOfBlocks32, FProvisioningStatus, FReserved<3>>;

// UNMAP parameter list (SBC-3 5.28): the header, then 16-byte block descriptors.
using CUnmapParameterHeader =
    TInDataFields<FUnmapDataLength, FBlockDescriptorDataLength, FReserved<4>>;
using CUnmapBlockDescriptor =
    TInDataFields<FLogicalBlockAddress64, FNumberOfBlocks32, FReserved<4>>;

// REPORT SUPPORTED OPERATION CODES data (SPC-4 6.35): the header and command descriptors of
// the all-commands form, the header of the one-command form (the CDB usage data follows it),
// and the command timeouts descriptor that RCTD appends.
using CAllCommandsHeader = TInDataFields<FCommandDataLength>;
using CCommandDescriptor =
    TInDataFields<FOperationCode, FRsvd8_1, FServiceAction16, FRsvd8_2, FCommandFlags, FCdbLength>;
using COneCommandHeader = TInDataFields<FRsvd8_1, FSupport, FCdbLength>;
using CCommandTimeoutsDescriptor = TInDataFields<FTimeoutsDescriptorLength,
                                                 FRsvd8_1,
                                                 FCommandSpecific,
                                                 FNominalCommandTimeout,
                                                 FRecommendedCommandTimeout>;

// MODE SENSE (6): the header with one short block descriptor, then the pages.
using CModeParameterHeader = TInDataFields<FModeDataLength,
                                           FMediumType,
                                           FDeviceSpecificParameter,
                                           FBlockDescriptorLength,
                                           FBlocksNum,
                                           FBlockSize>;
// MODE SENSE (10): the longer header, then the same short block descriptor.
using CModeParameterHeader10 = TInDataFields<FModeDataLength16,
                                             FMediumType,
                                             FDeviceSpecificParameter,
                                             FRsvd8_1,
                                             FRsvd8_2,
                                             FBlockDescriptorLength16,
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

// The opcode template argument takes one byte and trailing FReserved fields pad the shorter forms:
// a 6-byte command by 10, a 10-byte one by 6, a 12-byte one by 4. CRead10Cdb adds up as 1 + 1 + 4
// + 1 + 2 + 1 + 6 = 16. A field of the wrong width fails here instead of shifting the fields
// behind it, but two swapped fields keep the sum and still pass. CBlock10Cdb, CBlock16Cdb and the
// WRITE SAME names are aliases of types checked here. Size() is therefore not the command's own
// CDB length; the operation code reports take that from SCommand::Usage.
static_assert(CPersistentReserveInCdb::Size() == 16 && CPersistentReserveOutCdb::Size() == 16 &&
                  CRequestSenseCdb::Size() == 16 && CInquiryCdb::Size() == 16 &&
                  CModeSense6Cdb::Size() == 16 && CRead10Cdb::Size() == 16 &&
                  CWrite10Cdb::Size() == 16 && CVerify10Cdb::Size() == 16 &&
                  CSynchronizeCache10Cdb::Size() == 16 && CRead16Cdb::Size() == 16 &&
                  CWrite16Cdb::Size() == 16 && CSynchronizeCache16Cdb::Size() == 16 &&
                  CServiceActionIn16Cdb::Size() == 16 && CBlock6Cdb::Size() == 16 &&
                  CBlock12Cdb::Size() == 16 && CUnmapCdb::Size() == 16 &&
                  CCompareAndWriteCdb::Size() == 16 && CModeSense10Cdb::Size() == 16 &&
                  CGetLbaStatusCdb::Size() == 16 && CReportLunsCdb::Size() == 16 &&
                  CReportSupportedOpCodesCdb::Size() == 16,
              "every CDB layout covers a 16-byte CDB");
// The sum is 36 bytes up to the end of the revision level, 22 reserved, four version descriptors
// of 2 bytes and 30 reserved: 36 + 22 + 8 + 30 = 96. ADDITIONAL LENGTH counts the bytes after byte
// 4, so the full layout corresponds to 91, and a change of size here changes that value too.
static_assert(CStandardInquiryData::Size() == 96);
// The page codes start right at offset 4, so the header must not grow. Its length field is the
// single byte 3 with byte 2 reserved, while the block device pages use a 16-bit length over bytes
// 2 and 3; for lengths below 256 both forms give the same bytes on the wire.
static_assert(CVpdPageHeader::Size() == 4);
// Field offsets matter as much as the total: the 4-byte page header, 4 bytes up to the transfer
// length granularity, seven 4-byte limits up to offset 36, the 8-byte WRITE SAME limit up to 44,
// the 4-byte atomic limit up to 48, then 16 reserved bytes. The page length that goes with 64
// bytes is 60, as it leaves out the 4-byte header.
static_assert(CBlockLimitsPage::Size() == 64);
// Only 4 bytes after the page header carry values: a 2-byte rotation rate, the product type and
// the form factor. The 56 reserved bytes fill the page up to the standard's fixed length, 4 + 4 +
// 56 = 64, which gives a page length of 60.
static_assert(CBlockDeviceCharacteristicsPage::Size() == 64);
// Four bytes follow the 4-byte header, so the page length is 4. The layout ends there and has no
// room for a provisioning group descriptor.
static_assert(CLogicalBlockProvisioningPage::Size() == 8);
// An answer with n extents takes 8 + 16 * n bytes. The parameter data length leaves out its own 4
// bytes but counts the 4 reserved ones, so it is 4 + 16 * n: 20 for one extent, 36 for two.
static_assert(CLbaStatusHeader::Size() == 8 && CLbaStatusDescriptor::Size() == 16);
// These sizes set the arithmetic of an UNMAP list: a list of 1 to 7 bytes cannot hold the header,
// which is why ParseUnmapParameters refuses it. One range takes 8 + 16 = 24 bytes, with an UNMAP
// data length of 22 (all after its own 2 bytes) and a block descriptor data length of 16.
static_assert(CUnmapParameterHeader::Size() == 8 && CUnmapBlockDescriptor::Size() == 16);
// MakeAllCommandsData appends an empty 4-byte header, then the descriptors, and at the end copies
// the filled header over the first 4 bytes, so the header size must not depend on its contents.
// Each command adds 8 bytes, or 8 + 12 = 20 with timeouts; the 32 table entries give a data length
// of 256 or 640, and 31 without UNMAP give 248 or 620. AppendTimeouts stores 12 - 2 = 10, the
// bytes after its length field. In the one-command form, READ (10) with timeouts takes 4 + 10 + 12
// = 26 bytes.
static_assert(CAllCommandsHeader::Size() == 4 && CCommandDescriptor::Size() == 8 &&
              COneCommandHeader::Size() == 4 && CCommandTimeoutsDescriptor::Size() == 12);
// Eight header bytes and the 8-byte short block descriptor make 16. The mode data length is 2
// bytes wide here and leaves out only itself, so it counts 14 bytes plus the pages: 34 with the
// 20-byte caching page. The block descriptor length covers the descriptor alone and is 8.
static_assert(CModeParameterHeader10::Size() == 16);
// With the 4-byte page header taken off, the serial number field is 48 bytes wide. That is more
// than the 16 characters MakeUnitSerial returns, so a text of that length leaves 32 bytes of the
// field over.
static_assert(CUnitSerialNumberPage::Size() == 52);
// The page holds a single designator: a 4-byte page header, a 4-byte designator header and 56
// bytes of identifier. The two lengths differ by the designator header: 60 for the page when it is
// sent whole, 56 for the full identifier field.
static_assert(CDeviceIdentificationPage::Size() == 64);
// Despite its name, FBlocksNum carries the last LBA in this data, not a count: a unit of 2048
// blocks of 512 bytes reports 2047. Both mode parameter headers use the same two fields for their
// block descriptor, so changing a width here also breaks their sizes.
static_assert(CReadCapacity10Data::Size() == 8);
// The parts are 8 + 4 + 1 + 1 + 2 + 16 = 32. The physical block field is an exponent, so 8 logical
// blocks per physical block are written as 3, not 8. The lowest aligned address shares its 2 bytes
// with LBPME and LBPRZ, which leaves it 14 bits, at most 0x3FFF; a larger value would run into
// those flags.
static_assert(CReadCapacity16Data::Size() == 32);
// MakeModeResponse relies on this size for its reserve and for the mode data length, which leaves
// out its own single byte: with the caching page it passes 12 + 20 - 1 = 31 for a buffer of 32
// bytes. That one-byte field tops out at 255; the six page layouts below add up to 108 bytes, so
// even all of them together need only 12 + 108 - 1 = 119.
static_assert(CModeParameterHeader::Size() == 12);
// In this and the other mode pages the page length leaves out the page code and itself, so it is
// the size minus 2, here 14. An initiator steps from page to page by that value, so a wrong one
// makes it misread all pages behind.
static_assert(CDisconnectReconnectPage::Size() == 16);
// Nine 2-byte values follow the 2-byte page header, then one flags byte and 3 reserved bytes: 2 +
// 18 + 1 + 3 = 24, page length 22. Sectors per track and bytes per sector thus cannot exceed
// 65535.
static_assert(CFormatDevicePage::Size() == 24);
// Cylinder numbers take 3 bytes each in this page and the head count one byte, so a geometry
// worked out from the capacity has to fit 16777215 cylinders and 255 heads. The page length is 22.
static_assert(CRigidDiskGeometryPage::Size() == 24);
// WCE is a bit of the flags byte right after the page length, at offset 2, so that byte has to
// stay there for the initiator to learn of a volatile cache. The last field is 3 bytes wide, which
// brings the sum to 20 and the page length to 18.
static_assert(CCachingPage::Size() == 20);
// Three flag bytes and the autoload byte come before three 2-byte periods: 2 + 4 + 6 = 12, page
// length 10.
static_assert(CControlModePage::Size() == 12);
// Both the interval timer and the report count are 4 bytes wide, so the sum is 2 + 1 + 1 + 4 + 4 =
// 12 and the page length 10.
static_assert(CInformationalExceptionsPage::Size() == 12);
// Two of the 16 bytes are the SenseLength prefix, so the sense data itself is 14 bytes long and
// ends with ASCQ. Its additional length counts what follows the first 8 sense bytes: 14 - 8 = 6.
// Offsets in this buffer are 2 higher than in the SCSI tables, with ASC at 14 instead of 12, and
// sense data returned without the prefix starts at offset 2.
static_assert(CSenseBuffer::Size() == 16);

}  // namespace iscsilib::target::scsi_impl
