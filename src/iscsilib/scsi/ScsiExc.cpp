/*
 * Turns SCSI error numbers into exceptions that can also describe themselves to an initiator as
 * sense data. One constant table gives the sense key, ASC, ASCQ and message for an error; the
 * constructors take the message from it, and GetSenseBuffer looks the same error up again to fill
 * in the codes. The exception therefore holds only the error number, not its codes. The table is
 * built during static initialization, so no exception of this type may be created before that has
 * run.
 */
#include "iscsilib/ScsiExc.h"

#include "iscsilib/scsi/ScsiLayouts.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

// Nothing changes the map once it is built, so concurrent lookups need no lock.
const std::map<CScsiExc::EScsiError, CScsiExc::SSenseCode> CScsiExc::s_codes =
    CScsiExc::InitCodesMap();

// Each row holds sense key, ASC, ASCQ and message, in that order. A new EScsiError value needs a
// row here, or GetSense reports it as InternalTargetFailure. emplace keeps the first row for a
// key, so a second one for the same error would be dropped silently.
std::map<CScsiExc::EScsiError, CScsiExc::SSenseCode> CScsiExc::InitCodesMap() {
    // Sense keys, ASC and ASCQ from SPC-3 4.5.6 and Annex D.
    std::map<EScsiError, SSenseCode> codes;
    codes.emplace(InvalidFieldInCdb, SSenseCode(0x05, 0x24, 0x00, "Invalid field in CDB."));
    codes.emplace(InvalidOpCode, SSenseCode(0x05, 0x20, 0x00, "Invalid command operation code."));
    codes.emplace(LogicalUnitFailure, SSenseCode(0x04, 0x3E, 0x01, "Logical unit failure."));
    codes.emplace(
        LogicalUnitNotReady,
        SSenseCode(0x04, 0x04, 0x03, "Logical unit not ready, manual intervention required."));
    codes.emplace(InternalTargetFailure, SSenseCode(0x04, 0x44, 0x00, "Internal target failure."));
    codes.emplace(LbaOutOfRange,
                  SSenseCode(0x05, 0x21, 0x00, "Logical block address out of range."));
    codes.emplace(Miscompare, SSenseCode(0x0E, 0x1D, 0x00, "Miscompare during verify operation."));
    codes.emplace(LogicalUnitNotSupported,
                  SSenseCode(0x05, 0x25, 0x00, "Logical unit not supported."));
    codes.emplace(WriteProtected, SSenseCode(0x07, 0x27, 0x00, "Write protected."));
    codes.emplace(UnrecoveredReadError, SSenseCode(0x03, 0x11, 0x00, "Unrecovered read error."));
    codes.emplace(WriteError, SSenseCode(0x03, 0x0C, 0x00, "Write error."));
    codes.emplace(ParameterListLengthError,
                  SSenseCode(0x05, 0x1A, 0x00, "Parameter list length error."));
    codes.emplace(InvalidFieldInParameterList,
                  SSenseCode(0x05, 0x26, 0x00, "Invalid field in parameter list."));
    codes.emplace(ResetOccurred,
                  SSenseCode(0x06, 0x29, 0x00, "Power on, reset, or bus device reset occurred."));
    codes.emplace(ProtocolServiceCrcError,
                  SSenseCode(0x0B, 0x47, 0x05, "Protocol service CRC error."));
    codes.emplace(CapacityDataHasChanged,
                  SSenseCode(0x06, 0x2A, 0x09, "Capacity data has changed."));
    codes.emplace(ReportedLunsDataHasChanged,
                  SSenseCode(0x06, 0x3F, 0x0E, "Reported LUNs data has changed."));
    codes.emplace(AsymmetricAccessStateChanged,
                  SSenseCode(0x06, 0x2A, 0x06, "Asymmetric access state changed."));
    codes.emplace(ReservationsPreempted, SSenseCode(0x06, 0x2A, 0x03, "Reservations preempted."));
    codes.emplace(ReservationsReleased, SSenseCode(0x06, 0x2A, 0x04, "Reservations released."));
    codes.emplace(RegistrationsPreempted, SSenseCode(0x06, 0x2A, 0x05, "Registrations preempted."));
    codes.emplace(ModeParametersChanged, SSenseCode(0x06, 0x2A, 0x01, "Mode parameters changed."));
    codes.emplace(SavingParametersNotSupported,
                  SSenseCode(0x05, 0x39, 0x00, "Saving parameters not supported."));
    codes.emplace(InsufficientRegistrationResources,
                  SSenseCode(0x05, 0x55, 0x04, "Insufficient registration resources."));
    codes.emplace(ParameterValueInvalid, SSenseCode(0x05, 0x26, 0x02, "Parameter value invalid."));
    // SCSI signals a reservation conflict by a status of its own, without sense data, so the codes
    // are zero and the row serves for its message.
    codes.emplace(ReservationConflict, SSenseCode(0x00, 0x00, 0x00, "Reservation conflict."));
    codes.emplace(InvalidReleaseOfPersistentReservation,
                  SSenseCode(0x05, 0x26, 0x04, "Invalid release of persistent reservation."));
    codes.emplace(AsymmetricAccessStateTransition,
                  SSenseCode(0x02, 0x04, 0x0A,
                             "Logical unit not accessible, asymmetric access state transition."));
    codes.emplace(
        TargetPortInStandbyState,
        SSenseCode(0x02, 0x04, 0x0B, "Logical unit not accessible, target port in standby state."));
    codes.emplace(TargetPortInUnavailableState,
                  SSenseCode(0x02, 0x04, 0x0C,
                             "Logical unit not accessible, target port in unavailable state."));
    return codes;
}

// Returns a copy of the row. An error without one is logged and answered with the
// InternalTargetFailure row, 0x04/0x44/0x00, so callers always have codes to send.
CScsiExc::SSenseCode CScsiExc::GetSense(EScsiError error) {
    const auto it = s_codes.find(error);
    if (it != s_codes.end()) {
        return it->second;
    }
    IscsiLog().warn(util::str_format("Unexpected SCSI error code: [%1].",
                                     {util::str(static_cast<std::int32_t>(error))}));
    // at() throws std::out_of_range if the key is absent, so the InternalTargetFailure row must
    // stay in the table.
    return s_codes.at(InternalTargetFailure);
}

// GetSense runs before the base class is constructed, so it must not depend on the state of the
// object. m_Error keeps the number passed in, even where the message came from the fallback row.
CScsiExc::CScsiExc(EScsiError error)
    : exc::exc_base_t(GetSense(error).Message), m_Error(static_cast<std::int32_t>(error)) {}

// The detail text is added on top of the table's message and has no influence on the sense codes.
CScsiExc::CScsiExc(EScsiError error, const std::string& text) : CScsiExc(error) {
    AddTraceRegenExc(text);
}

CScsiExc::CScsiExc(EScsiError error, const std::string& format, const std::string& a1)
    : CScsiExc(error, util::str_format(format, {a1})) {}

// The text is formatted first and then takes the path of the constructor above: CheckLbaRange
// passes an LBA for %1 and a block count for %2.
CScsiExc::CScsiExc(EScsiError error,
                   const std::string& format,
                   const std::string& a1,
                   const std::string& a2)
    : CScsiExc(error, util::str_format(format, {a1, a2})) {}

CScsiExc::~CScsiExc() = default;

// Builds a new buffer on each call. For LbaOutOfRange the table yields key 0x05, ASC 0x21 and ASCQ
// 0x00.
std::shared_ptr<cnt::array_t<char>> CScsiExc::GetSenseBuffer() const {
    const SSenseCode code = GetSense(GetError());
    scsi_impl::CSenseBuffer sense;
    // The length excludes the two bytes of the length field itself.
    sense.Set<FSenseDataLen>(scsi_impl::CSenseBuffer::Size() - 2);
    sense.Set<FFlags>(0xF0);  // VALID, response code 0x70: current error
    sense.Set<FSenseKey>(code.SenseKey);
    sense.Set<FRsvd32_1>(m_Information);  // the INFORMATION field
    // Unlike the length above, this constant does not follow CSenseBuffer::Size(), so a change to
    // the layout must adjust it by hand.
    sense.Set<FAdditionalLength>(6);      // bytes 8 to 13 of the sense data follow
    sense.Set<FASC>(code.Asc);
    sense.Set<FASCQ>(code.Ascq);
    return sense.Serialize();
}

// The copy is made as a CScsiExc, so a derived class needs its own Clone to keep its additional
// members.
std::shared_ptr<exc::exc_base_t> CScsiExc::Clone() const {
    return std::make_shared<CScsiExc>(*this);
}

// Throws a copy typed CScsiExc, which handlers for that type can catch and which does not depend
// on the lifetime of this object.
void CScsiExc::Generate() const {
    throw *this;
}

}  // namespace iscsilib::target
