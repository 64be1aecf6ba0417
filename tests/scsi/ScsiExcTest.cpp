/*
 * Checks how a SCSI error code becomes what an initiator receives: a status byte, a sense buffer
 * and a message. The tests build CScsiExc objects, read their sense and trace, and pass some to
 * SScsiCommandResponse::CreateError to see which parts reach the response. The fixed message of an
 * error and the free text given at the throw are kept apart: the first comes back from what(), the
 * second from GetTrace(). Each test builds its own objects, so the tests need no order among
 * themselves.
 */
#include <gtest/gtest.h>
#include <string>

#include <iscsilib/ScsiExc.h>
#include <iscsilib/scsi/ScsiCommandResponse.h>
#include <iscsilib/support/RuntimeExc.h>

#include "fakes/RecordingLogSink.h"
#include "fakes/ScsiBytes.h"

namespace iscsilib::target {
namespace {

using fakes::HexOf;

TEST(ScsiExc, EachErrorHasItsSenseBufferAndMessage) {
    // Sense is the whole buffer as hex: a two-byte big-endian length, then fixed-format sense
    // data. 00 0E announces 14 bytes, so the buffer has 16. Counted from the buffer's start, the
    // sense key is byte 4, ASC byte 14 and ASCQ byte 15; InvalidFieldInCdb thus reads 05, 24, 00.
    struct SRow {
        CScsiExc::EScsiError Error;
        const char* Sense;
        const char* Message;
    };
    // ReservationConflict has no row because it is answered by status alone; the next test covers
    // it.
    const SRow rows[] = {
        {CScsiExc::InvalidFieldInCdb, "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 24 00",
         "Invalid field in CDB."},
        {CScsiExc::InvalidOpCode, "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 20 00",
         "Invalid command operation code."},
        {CScsiExc::LogicalUnitFailure, "00 0E F0 00 04 00 00 00 00 06 00 00 00 00 3E 01",
         "Logical unit failure."},
        {CScsiExc::LogicalUnitNotReady, "00 0E F0 00 04 00 00 00 00 06 00 00 00 00 04 03",
         "Logical unit not ready, manual intervention required."},
        {CScsiExc::InternalTargetFailure, "00 0E F0 00 04 00 00 00 00 06 00 00 00 00 44 00",
         "Internal target failure."},
        {CScsiExc::LbaOutOfRange, "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 21 00",
         "Logical block address out of range."},
        {CScsiExc::Miscompare, "00 0E F0 00 0E 00 00 00 00 06 00 00 00 00 1D 00",
         "Miscompare during verify operation."},
        {CScsiExc::LogicalUnitNotSupported, "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 25 00",
         "Logical unit not supported."},
        {CScsiExc::WriteProtected, "00 0E F0 00 07 00 00 00 00 06 00 00 00 00 27 00",
         "Write protected."},
        {CScsiExc::UnrecoveredReadError, "00 0E F0 00 03 00 00 00 00 06 00 00 00 00 11 00",
         "Unrecovered read error."},
        {CScsiExc::WriteError, "00 0E F0 00 03 00 00 00 00 06 00 00 00 00 0C 00", "Write error."},
        {CScsiExc::ResetOccurred, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 29 00",
         "Power on, reset, or bus device reset occurred."},
        {CScsiExc::ProtocolServiceCrcError, "00 0E F0 00 0B 00 00 00 00 06 00 00 00 00 47 05",
         "Protocol service CRC error."},
        {CScsiExc::CapacityDataHasChanged, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 2A 09",
         "Capacity data has changed."},
        {CScsiExc::ReportedLunsDataHasChanged, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 3F 0E",
         "Reported LUNs data has changed."},
        {CScsiExc::AsymmetricAccessStateChanged, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 2A 06",
         "Asymmetric access state changed."},
        {CScsiExc::ReservationsPreempted, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 2A 03",
         "Reservations preempted."},
        {CScsiExc::ReservationsReleased, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 2A 04",
         "Reservations released."},
        {CScsiExc::RegistrationsPreempted, "00 0E F0 00 06 00 00 00 00 06 00 00 00 00 2A 05",
         "Registrations preempted."},
        {CScsiExc::SavingParametersNotSupported, "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 39 00",
         "Saving parameters not supported."},
    };
    for (const auto& row : rows) {
        // Names the row in a failure, since all rows share the same assertion lines.
        SCOPED_TRACE(row.Message);
        const CScsiExc e(row.Error);
        EXPECT_EQ(e.GetError(), row.Error);
        // what() returns a C string, so the text has to be compared, not the pointer.
        EXPECT_STREQ(e.what(), row.Message);
        EXPECT_EQ(HexOf(e.GetSenseBuffer()), row.Sense);
        // The static lookup needs no exception object and must give the same message as one.
        EXPECT_EQ(CScsiExc::GetSense(row.Error).Message, row.Message);
    }
}

TEST(ScsiExc, ReservationConflictIsAStatusWithoutSense) {
    const auto response =
        SScsiCommandResponse::CreateError(CScsiExc(CScsiExc::ReservationConflict));
    // 18h is the SCSI status RESERVATION CONFLICT, unlike 02h, CHECK CONDITION, which comes with
    // sense data.
    EXPECT_EQ(response.Status, 0x18);
    EXPECT_EQ(response.Sense, nullptr);
    EXPECT_EQ(response.Data, nullptr);
}

TEST(ScsiExc, UnknownErrorIsReportedAsInternalTargetFailureWithAWarning) {
    // The sink must exist before the lookup, or the warning would go unrecorded.
    fakes::CRecordingLogSink log;
    // 77 stands for a value outside the enumeration, hence the cast. The lookup falls back to
    // 04/44/00 instead of throwing.
    const auto code = CScsiExc::GetSense(static_cast<CScsiExc::EScsiError>(77));
    EXPECT_EQ(code.SenseKey, 0x04);
    EXPECT_EQ(code.Asc, 0x44);
    EXPECT_EQ(code.Ascq, 0x00);
    EXPECT_EQ(code.Message, "Internal target failure.");
    EXPECT_TRUE(log.Has(logging::ELevel::Warning, "Unexpected SCSI error code: [77]."));
}

TEST(ScsiExc, TextIsATraceLineAndNotTheMessage) {
    const CScsiExc plain(CScsiExc::InternalTargetFailure, "Failed to process INQUIRY command.");
    EXPECT_STREQ(plain.what(), "Internal target failure.");
    // A fatal check, because the next line indexes the trace.
    ASSERT_EQ(plain.GetTrace().size(), 1u);
    EXPECT_EQ(plain.GetTrace()[0], "Failed to process INQUIRY command.");

    // Placeholders are numbered from 1 in argument order: %1 becomes b0 and %2 becomes x.
    const CScsiExc formatted(CScsiExc::InvalidFieldInCdb, "Page [%1] of [%2].", "b0", "x");
    ASSERT_EQ(formatted.GetTrace().size(), 1u);
    EXPECT_EQ(formatted.GetTrace()[0], "Page [b0] of [x].");
}

TEST(ScsiExc, CloneGenerateAndRegenTraceKeepTheKind) {
    const CScsiExc e(CScsiExc::Miscompare, "first");
    const auto copy = e.Clone();
    // The cast succeeds only if the clone kept its dynamic type and was not cut down to a base
    // class.
    const auto* scsi = dynamic_cast<const CScsiExc*>(copy.get());
    ASSERT_NE(scsi, nullptr);
    EXPECT_EQ(scsi->GetError(), CScsiExc::Miscompare);
    EXPECT_EQ(scsi->GetTrace(), e.GetTrace());

    try {
        // Throws a new exception of the same kind with the text appended, so "first" stays at
        // index 0 and "second" lands at 1. FAIL() is reached only if the call returns.
        exc::RegenTraceExc("second", e);
        FAIL();
    } catch (const CScsiExc& again) {
        EXPECT_EQ(again.GetError(), CScsiExc::Miscompare);
        ASSERT_EQ(again.GetTrace().size(), 2u);
        EXPECT_EQ(again.GetTrace()[1], "second");
    }
    EXPECT_THROW(e.Generate(), CScsiExc);
}

TEST(ScsiCommandResponse, ErrorCarriesOnlySenseAndGoodOnlyData) {
    const auto error = SScsiCommandResponse::CreateError(CScsiExc(CScsiExc::InvalidOpCode));
    EXPECT_EQ(error.Status, 0x02);
    EXPECT_EQ(error.Data, nullptr);
    EXPECT_EQ(HexOf(error.Sense), "00 0E F0 00 05 00 00 00 00 06 00 00 00 00 20 00");

    const auto data = fakes::MakeBuffer({1, 2, 3});
    const auto good = SScsiCommandResponse::CreateGood(data, nullptr);
    EXPECT_EQ(good.Status, 0x00);
    // Compares pointers: the response must hold the very buffer passed in, not an equal copy.
    EXPECT_EQ(good.Data, data);
    EXPECT_EQ(good.Sense, nullptr);
}

}  // namespace
}  // namespace iscsilib::target
