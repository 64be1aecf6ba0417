// CScsiExc: a SCSI-level failure of one command. Its kind selects a fixed row of sense key,
// ASC, ASCQ and message; CScsiDevice answers it with CHECK CONDITION and that sense data.
// Thrown by the device's handlers and by hosts' logical units, on a loop or a worker.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "iscsilib/Array.h"
#include "iscsilib/ExcBase.h"

namespace iscsilib::target {

class CScsiExc : public exc::exc_base_t {
public:
    enum EScsiError : std::int32_t {
        InvalidFieldInCdb = 0,
        InvalidOpCode = 1,
        LogicalUnitFailure = 2,
        LogicalUnitNotReady = 3,
        InternalTargetFailure = 4,
        LbaOutOfRange = 5,
        Miscompare = 6,
        LogicalUnitNotSupported = 7,
        // For units to report what happened to the medium.
        WriteProtected = 8,
        UnrecoveredReadError = 9,
        WriteError = 10,
        ParameterListLengthError = 11,
        InvalidFieldInParameterList = 12,
        ResetOccurred = 13,
        // A write whose Data-Out arrived out of sequence (RFC 3720, section 6.7).
        ProtocolServiceCrcError = 14,
        // Unit attention conditions (sense key UNIT ATTENTION), see CUnitAttentions.
        CapacityDataHasChanged = 15,
        ReportedLunsDataHasChanged = 16,
        AsymmetricAccessStateChanged = 17,
        ReservationsPreempted = 18,
        ReservationsReleased = 19,
        RegistrationsPreempted = 20,
        ModeParametersChanged = 21,
        SavingParametersNotSupported = 22,
        InsufficientRegistrationResources = 23,
        ParameterValueInvalid = 24,
        // Answered with status RESERVATION CONFLICT (0x18) and no sense data.
        ReservationConflict = 25,
        InvalidReleaseOfPersistentReservation = 26,
        // NOT READY answers of a target port group whose state refuses the command.
        AsymmetricAccessStateTransition = 27,
        TargetPortInStandbyState = 28,
        TargetPortInUnavailableState = 29,
    };

    struct SSenseCode {
        SSenseCode(unsigned char senseKey,
                   unsigned char asc,
                   unsigned char ascq,
                   std::string message)
            : SenseKey(senseKey), Asc(asc), Ascq(ascq), Message(std::move(message)) {}

        unsigned char SenseKey;
        unsigned char Asc;
        unsigned char Ascq;
        std::string Message;
    };

    // The message is the row's; text and formatted traces are added as trace lines.
    explicit CScsiExc(EScsiError error);
    CScsiExc(EScsiError error, const std::string& text);
    CScsiExc(EScsiError error, const std::string& format, const std::string& a1);
    CScsiExc(EScsiError error,
             const std::string& format,
             const std::string& a1,
             const std::string& a2);
    ~CScsiExc() override;

    EScsiError GetError() const { return static_cast<EScsiError>(m_Error); }

    // The INFORMATION field of the sense data (0 unless set), e.g. the offset of the first
    // byte that differed in a miscompare (SBC-3 5.2).
    CScsiExc& SetInformation(std::uint32_t information) {
        m_Information = information;
        return *this;
    }
    std::uint32_t GetInformation() const { return m_Information; }

    // The row of error; an unknown value logs a warning and yields InternalTargetFailure's row.
    static SSenseCode GetSense(EScsiError error);
    static std::map<EScsiError, SSenseCode> InitCodesMap();

    // A new 16-byte buffer: SenseLength 14, then fixed-format sense data of the stored error.
    std::shared_ptr<cnt::array_t<char>> GetSenseBuffer() const;

    std::shared_ptr<exc::exc_base_t> Clone() const override;
    [[noreturn]] void Generate() const override;

private:
    static const std::map<EScsiError, SSenseCode> s_codes;

    std::int32_t m_Error;
    std::uint32_t m_Information = 0;
};

}  // namespace iscsilib::target
