// The named fields of the SCSI layouts: FName holds the field "Name" with its width and kind.
// The names are those that the descriptor lists report.
#pragma once

#include "iscsilib/target/scsi/FieldInfo.h"

// Makes each numeric field a type of its own, with the name pasted after F for the struct and
// turned into a string for kName. For example, NumberOfCylinders with 3 gives FNumberOfCylinders,
// derived from TNumericField<3>, with kName "NumberOfCylinders". One spelling feeds both, so
// renaming an entry changes the type that code refers to as well as the reported name. The width
// counts bytes, as Rsvd16_1 with 2 shows. Fields of equal width remain distinct types: FPage1 and
// FPage2 share a base but cannot be confused. The closing semicolon is part of the macro, so its
// uses have none.
#define ISCSILIB_NUMERIC_FIELD(name, width)             \
    struct F##name : ::iscsilib::TNumericField<width> { \
        static constexpr const char* kName = #name;     \
    };
// Differs from the numeric macro only in the base class, so the macro chosen for an entry decides
// its kind: VendorID with 8 gives FVendorID over TTextField<8>. The base is named from the global
// namespace, so it is found wherever the macro is expanded, while the struct itself lands in the
// surrounding namespace. Names must be unique across both macros, since a repeated one would
// redefine its struct; this is why the reserved fields carry suffixes such as _1 and _2. Both
// macros are undefined at the end of the header, so new fields belong above that point.
#define ISCSILIB_TEXT_FIELD(name, width)             \
    struct F##name : ::iscsilib::TTextField<width> { \
        static constexpr const char* kName = #name;  \
    };

namespace iscsilib {

// Zero-filled numeric fields that stand for reserved bytes but keep their storage.
ISCSILIB_NUMERIC_FIELD(Rsvd8_1, 1)
ISCSILIB_NUMERIC_FIELD(Rsvd8_2, 1)
ISCSILIB_NUMERIC_FIELD(Rsvd16_1, 2)
ISCSILIB_NUMERIC_FIELD(Rsvd32_1, 4)
ISCSILIB_NUMERIC_FIELD(Rsvd32_2, 4)
ISCSILIB_NUMERIC_FIELD(Rsvd64_1, 8)

// CDB fields.
ISCSILIB_NUMERIC_FIELD(Flags, 1)
ISCSILIB_NUMERIC_FIELD(CodePage, 1)
ISCSILIB_NUMERIC_FIELD(AllocationLength8, 1)
ISCSILIB_NUMERIC_FIELD(AllocationLength16, 2)
ISCSILIB_NUMERIC_FIELD(AllocationLength32, 4)
ISCSILIB_NUMERIC_FIELD(Control, 1)
ISCSILIB_NUMERIC_FIELD(VendorUnique, 1)
ISCSILIB_NUMERIC_FIELD(DBD, 1)
ISCSILIB_NUMERIC_FIELD(PageControl, 1)
ISCSILIB_NUMERIC_FIELD(SubPageCode, 1)
ISCSILIB_NUMERIC_FIELD(Group, 1)
ISCSILIB_NUMERIC_FIELD(ServiceAction, 1)
ISCSILIB_NUMERIC_FIELD(LogicalBlockAddress, 4)
ISCSILIB_NUMERIC_FIELD(LogicalBlockAddress64, 8)
ISCSILIB_NUMERIC_FIELD(TransferLength, 2)
ISCSILIB_NUMERIC_FIELD(TransferLength32, 4)
ISCSILIB_NUMERIC_FIELD(VerificationLength, 2)
ISCSILIB_NUMERIC_FIELD(NumberOfBlocks, 2)
ISCSILIB_NUMERIC_FIELD(NumberOfBlocks32, 4)

// INQUIRY data and VPD pages.
ISCSILIB_NUMERIC_FIELD(DeviceType, 1)
ISCSILIB_NUMERIC_FIELD(Removable, 1)
ISCSILIB_NUMERIC_FIELD(Version, 1)
ISCSILIB_NUMERIC_FIELD(InqFlags1, 1)
ISCSILIB_NUMERIC_FIELD(AdditionalLength, 1)
ISCSILIB_NUMERIC_FIELD(InqFlags2, 1)
ISCSILIB_NUMERIC_FIELD(InqFlags3, 1)
ISCSILIB_NUMERIC_FIELD(InqFlags4, 1)
ISCSILIB_TEXT_FIELD(VendorID, 8)
ISCSILIB_TEXT_FIELD(ProductID, 16)
ISCSILIB_TEXT_FIELD(RevisionLevel, 4)
ISCSILIB_NUMERIC_FIELD(VersionDescription1, 2)
ISCSILIB_NUMERIC_FIELD(VersionDescription2, 2)
ISCSILIB_NUMERIC_FIELD(VersionDescription3, 2)
ISCSILIB_NUMERIC_FIELD(PageLength, 1)
ISCSILIB_NUMERIC_FIELD(Page1, 1)
ISCSILIB_NUMERIC_FIELD(Page2, 1)
ISCSILIB_NUMERIC_FIELD(Page3, 1)
ISCSILIB_TEXT_FIELD(ProductSerialNumber, 48)
ISCSILIB_NUMERIC_FIELD(CodeSet, 1)
ISCSILIB_NUMERIC_FIELD(Association, 1)
ISCSILIB_NUMERIC_FIELD(IndetifierLength, 1)
ISCSILIB_TEXT_FIELD(Indetifier, 56)

// Capacity data and the mode parameter header with its block descriptor.
ISCSILIB_NUMERIC_FIELD(BlocksNum, 4)
ISCSILIB_NUMERIC_FIELD(BlockSize, 4)
ISCSILIB_NUMERIC_FIELD(LastLogicalBlockAddress, 8)
ISCSILIB_NUMERIC_FIELD(ModeDataLength, 1)
ISCSILIB_NUMERIC_FIELD(MediumType, 1)
ISCSILIB_NUMERIC_FIELD(DeviceSpecificParameter, 1)
ISCSILIB_NUMERIC_FIELD(BlockDescriptorLength, 1)

// Mode pages.
ISCSILIB_NUMERIC_FIELD(PageCode, 1)
ISCSILIB_NUMERIC_FIELD(BufferFullRatio, 1)
ISCSILIB_NUMERIC_FIELD(BufferEmptyRatio, 1)
ISCSILIB_NUMERIC_FIELD(BusInactivityLimit, 2)
ISCSILIB_NUMERIC_FIELD(BusDisconnectTime, 2)
ISCSILIB_NUMERIC_FIELD(BusConnectTime, 2)
ISCSILIB_NUMERIC_FIELD(MaximumBurstSize, 2)
ISCSILIB_NUMERIC_FIELD(DataTransferDisconnect, 1)
ISCSILIB_NUMERIC_FIELD(FirstBurstSize, 2)
ISCSILIB_NUMERIC_FIELD(TracksPerZone, 2)
ISCSILIB_NUMERIC_FIELD(AlternateSectorsPerZone, 2)
ISCSILIB_NUMERIC_FIELD(AlternateTracksPerZone, 2)
ISCSILIB_NUMERIC_FIELD(AlternateTracksPerLogicalUnit, 2)
ISCSILIB_NUMERIC_FIELD(SectorsPerTrack, 2)
ISCSILIB_NUMERIC_FIELD(BytesPerPhysicalSector, 2)
ISCSILIB_NUMERIC_FIELD(Interleave, 2)
ISCSILIB_NUMERIC_FIELD(TrackSkewFactor, 2)
ISCSILIB_NUMERIC_FIELD(CylinderSkewFactor, 2)
ISCSILIB_NUMERIC_FIELD(DeviceFlags, 1)
ISCSILIB_NUMERIC_FIELD(NumberOfCylinders, 3)
ISCSILIB_NUMERIC_FIELD(NumberOfHeads, 1)
ISCSILIB_NUMERIC_FIELD(StartWritePrecom, 3)
ISCSILIB_NUMERIC_FIELD(StartReducedCurrent, 3)
ISCSILIB_NUMERIC_FIELD(DriveStepRate, 2)
ISCSILIB_NUMERIC_FIELD(LandZoneCyclinder, 3)
ISCSILIB_NUMERIC_FIELD(RotationalPositionLock, 1)
ISCSILIB_NUMERIC_FIELD(RotationOffset, 1)
ISCSILIB_NUMERIC_FIELD(RoataionRate, 2)
ISCSILIB_NUMERIC_FIELD(PriorityFlags, 1)
ISCSILIB_NUMERIC_FIELD(DisablePreFetchLen, 2)
ISCSILIB_NUMERIC_FIELD(MinimumPreFetch, 2)
ISCSILIB_NUMERIC_FIELD(MaximumPreFetch, 2)
ISCSILIB_NUMERIC_FIELD(MaximumPreFetchCelling, 2)
ISCSILIB_NUMERIC_FIELD(VendorFlags, 1)
ISCSILIB_NUMERIC_FIELD(NumOfCacheSegments, 1)
ISCSILIB_NUMERIC_FIELD(CacheSegmentSize, 2)
ISCSILIB_NUMERIC_FIELD(NonCacheSegmentSize, 3)
ISCSILIB_NUMERIC_FIELD(Flags1, 1)
ISCSILIB_NUMERIC_FIELD(Flags2, 1)
ISCSILIB_NUMERIC_FIELD(Flags3, 1)
ISCSILIB_NUMERIC_FIELD(AutoLoadMode, 1)
ISCSILIB_NUMERIC_FIELD(ReadyAERHoldoffPeriod, 2)
ISCSILIB_NUMERIC_FIELD(BusyTimeoutPeriod, 2)
ISCSILIB_NUMERIC_FIELD(ExtendedTime, 2)
ISCSILIB_NUMERIC_FIELD(IntervalTimer, 4)
ISCSILIB_NUMERIC_FIELD(ReportCount, 4)

// Sense buffer.
ISCSILIB_NUMERIC_FIELD(SenseDataLen, 2)
ISCSILIB_NUMERIC_FIELD(SenseKey, 1)
ISCSILIB_NUMERIC_FIELD(ASC, 1)
ISCSILIB_NUMERIC_FIELD(ASCQ, 1)

}  // namespace iscsilib

#undef ISCSILIB_NUMERIC_FIELD
#undef ISCSILIB_TEXT_FIELD
