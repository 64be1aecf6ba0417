// Basic Header Segment layouts of every PDU the target receives or sends (RFC 3720, section
// 10). Each is overlaid on the 48 header bytes of a CGenericPdu; offsets are in the comments
// and checked below. Fields that a PDU kind reserves are byte arrays left zero.
#pragma once

#include <cstddef>

#include "iscsilib/pdu/RawField.h"

namespace iscsilib::pdu {

// Flags of byte 1.
constexpr unsigned char kFinalBit = 0x80;    // F: final PDU of a sequence
constexpr unsigned char kWriteBit = 0x20;    // W: SCSI command expects Data-Out
// The same bit as kFinalBit; which meaning applies depends on the PDU kind, and login PDUs use
// this one.
constexpr unsigned char kTransitBit = 0x80;  // T: login stage transition
constexpr unsigned char kNsgMask = 0x03;     // NSG: next login stage
// Stays in place after masking and needs kCsgShift to become a stage number: flags of 0x87 give T
// set, CSG (0x87 & 0x0C) >> 2 = 1 and NSG 0x87 & 0x03 = 3.
constexpr unsigned char kCsgMask = 0x0C;     // CSG: current login stage
constexpr int kCsgShift = 2;
// Overflow and underflow exclude each other; with neither bit set, the residual count has no
// meaning. A Data-In that carries the status uses the same two bits.
constexpr unsigned char kResidualOverflow = 0x04;   // O of a SCSI Response
constexpr unsigned char kResidualUnderflow = 0x02;  // U of a SCSI Response
constexpr unsigned char kStatusBit = 0x01;          // S of a Data-In: it carries the status
constexpr unsigned char kImmediateBit = 0x40;       // I of byte 0
constexpr unsigned char kOpcodeMask = 0x3f;
// All bits set, so the value is the same in either byte order.
constexpr unsigned int kReservedTag = 0xffffffff;  // "no tag" in task tag fields

// Pasted into each struct instead of inherited: data members in both a base and a derived class
// would make the struct non-standard-layout, and offsetof, which the checks below rely on, is only
// guaranteed for standard-layout types.
#define ISCSILIB_BHS_START                                     \
    CRawField<unsigned char> Opcode; /* 0: I bit and opcode */ \
    CRawField<unsigned char> Flags;  /* 1 */

// The ISID and TSIH take the eight bytes where many other PDUs have the LUN, since a login
// addresses a session and not a logical unit.
struct SLoginRequestHeader {  // 10.12
    ISCSILIB_BHS_START
    CRawField<unsigned char> VersionMax;       // 2
    CRawField<unsigned char> VersionMin;       // 3
    CRawField<unsigned char> TotalAhsLength;   // 4
    // Starts at an odd offset, so f_u24 must be three bytes with no alignment of its own; any
    // padding would shift the fields behind it and break the size check.
    f_u24 DataSegmentLength;                   // 5-7
    unsigned char Isid[6];                     // 8-13
    // Zero asks for a new session; another value names the existing session that this connection
    // wants to join.
    CRawField<unsigned short> Tsih;            // 14-15
    CRawField<unsigned int> InitiatorTaskTag;  // 16-19
    CRawField<unsigned short> Cid;             // 20-21
    unsigned char Reserved1[2];                // 22-23
    CRawField<unsigned int> CmdSn;             // 24-27
    CRawField<unsigned int> ExpStatSn;         // 28-31
    unsigned char Reserved2[16];               // 32-47
};

// Answers one login request. StatusClass gives the broad outcome, with 0 for success, and
// StatusDetail refines it, so the two have to be set together.
struct SLoginResponseHeader {  // 10.13
    ISCSILIB_BHS_START
    CRawField<unsigned char> VersionMax;       // 2
    CRawField<unsigned char> VersionActive;    // 3
    CRawField<unsigned char> TotalAhsLength;   // 4
    f_u24 DataSegmentLength;                   // 5-7
    unsigned char Isid[6];                     // 8-13
    CRawField<unsigned short> Tsih;            // 14-15
    CRawField<unsigned int> InitiatorTaskTag;  // 16-19
    unsigned char Reserved1[4];                // 20-23
    CRawField<unsigned int> StatSn;            // 24-27
    CRawField<unsigned int> ExpCmdSn;          // 28-31
    // With ExpCmdSn this forms the command window the initiator may use: ExpCmdSn 100 and MaxCmdSn
    // 131 admit 32 commands, while MaxCmdSn 99 closes the window. The pair sits at bytes 28 to 35
    // in each target PDU below as well.
    CRawField<unsigned int> MaxCmdSn;          // 32-35
    CRawField<unsigned char> StatusClass;      // 36
    CRawField<unsigned char> StatusDetail;     // 37
    unsigned char Reserved2[10];               // 38-47
};

struct STextRequestHeader {  // 10.10
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                 // 2-3
    CRawField<unsigned char> TotalAhsLength;    // 4
    f_u24 DataSegmentLength;                    // 5-7
    // Relies on unsigned long being 8 bytes, as on 64-bit Linux; with a 4-byte long the size check
    // below would fail to compile.
    CRawField<unsigned long> Lun;               // 8-15
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    // kReservedTag starts a new exchange; to continue a negotiation, the initiator sends back the
    // tag from the target's last response.
    CRawField<unsigned int> TargetTransferTag;  // 20-23
    CRawField<unsigned int> CmdSn;              // 24-27
    CRawField<unsigned int> ExpStatSn;          // 28-31
    unsigned char Reserved2[16];                // 32-47
};

struct STextResponseHeader {  // 10.11
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                 // 2-3
    CRawField<unsigned char> TotalAhsLength;    // 4
    f_u24 DataSegmentLength;                    // 5-7
    CRawField<unsigned long> Lun;               // 8-15
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    // A tag other than kReservedTag tells the initiator that the exchange goes on and that its
    // next request must carry this tag.
    CRawField<unsigned int> TargetTransferTag;  // 20-23
    CRawField<unsigned int> StatSn;             // 24-27
    CRawField<unsigned int> ExpCmdSn;           // 28-31
    CRawField<unsigned int> MaxCmdSn;           // 32-35
    unsigned char Reserved2[12];                // 36-47
};

// The low seven bits of Flags hold the reason, so the F bit has to be masked off before comparing:
// 0x81 is reason 1, which closes a connection.
struct SLogoutRequestHeader {  // 10.14; Flags: F bit and reason code
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                // 2-3
    CRawField<unsigned char> TotalAhsLength;   // 4
    f_u24 DataSegmentLength;                   // 5-7
    unsigned char Reserved2[8];                // 8-15
    CRawField<unsigned int> InitiatorTaskTag;  // 16-19
    // Names the connection to close, which need not be the one the request arrives on; it has no
    // meaning when the whole session is closed.
    CRawField<unsigned short> Cid;             // 20-21
    unsigned char Reserved3[2];                // 22-23
    CRawField<unsigned int> CmdSn;             // 24-27
    CRawField<unsigned int> ExpStatSn;         // 28-31
    unsigned char Reserved4[16];               // 32-47
};

struct SLogoutResponseHeader {  // 10.15
    ISCSILIB_BHS_START
    CRawField<unsigned char> Response;         // 2
    unsigned char Reserved1;                   // 3
    CRawField<unsigned char> TotalAhsLength;   // 4
    f_u24 DataSegmentLength;                   // 5-7
    unsigned char Reserved2[8];                // 8-15
    CRawField<unsigned int> InitiatorTaskTag;  // 16-19
    unsigned char Reserved3[4];                // 20-23
    CRawField<unsigned int> StatSn;            // 24-27
    CRawField<unsigned int> ExpCmdSn;          // 28-31
    CRawField<unsigned int> MaxCmdSn;          // 32-35
    unsigned char Reserved4[4];                // 36-39
    // Both times are in seconds: how long to wait before reconnecting, and how long after that
    // wait the tasks are still kept.
    CRawField<unsigned short> Time2Wait;       // 40-41
    CRawField<unsigned short> Time2Retain;     // 42-43
    unsigned char Reserved5[4];                // 44-47
};

struct SNopRequestHeader {  // 10.18
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];               // 2-3
    CRawField<unsigned char> TotalAhsLength;  // 4
    f_u24 DataSegmentLength;                  // 5-7
    CRawField<unsigned long> Lun;             // 8-15
    // A plain byte array, so an answer can copy the tag without converting it. Four 0xff bytes
    // mean that the initiator expects no answer.
    unsigned char InitiatorTaskTag[4];        // 16-19, echoed as raw bytes
    unsigned char TargetTransferTag[4];       // 20-23, echoed as raw bytes
    CRawField<unsigned int> CmdSn;            // 24-27
    CRawField<unsigned int> ExpStatSn;        // 28-31
    unsigned char Reserved2[16];              // 32-47
};

struct SNopResponseHeader {  // 10.19
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];               // 2-3
    CRawField<unsigned char> TotalAhsLength;  // 4
    f_u24 DataSegmentLength;                  // 5-7
    CRawField<unsigned long> Lun;             // 8-15
    unsigned char InitiatorTaskTag[4];        // 16-19
    // Four 0xff bytes when the target wants no reply; another value asks the initiator for a
    // NOP-Out that returns the tag.
    unsigned char TargetTransferTag[4];       // 20-23
    CRawField<unsigned int> StatSn;           // 24-27
    CRawField<unsigned int> ExpCmdSn;         // 28-31
    CRawField<unsigned int> MaxCmdSn;         // 32-35
    unsigned char Reserved2[12];              // 36-47
};

struct SScsiRequestHeader {  // 10.3
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                          // 2-3
    CRawField<unsigned char> TotalAhsLength;             // 4
    f_u24 DataSegmentLength;                             // 5-7
    CRawField<unsigned long> Lun;                        // 8-15
    CRawField<unsigned int> InitiatorTaskTag;            // 16-19
    // What the initiator has prepared to send or receive, which may differ from the length the CDB
    // implies; the difference is reported as the residual count of the response.
    CRawField<unsigned int> ExpectedDataTransferLength;  // 20-23
    CRawField<unsigned int> CmdSn;                       // 24-27
    CRawField<unsigned int> ExpStatSn;                   // 28-31
    // A shorter CDB leaves the rest unused, and a longer one continues in an additional header
    // segment.
    unsigned char Cdb[16];                               // 32-47
};

struct SScsiResponseHeader {  // 10.4
    ISCSILIB_BHS_START
    CRawField<unsigned char> Response;        // 2
    // Holds a SCSI status only when Response says that the command completed at the target.
    CRawField<unsigned char> Status;          // 3
    CRawField<unsigned char> TotalAhsLength;  // 4
    f_u24 DataSegmentLength;                  // 5-7
    CRawField<unsigned long> Lun;  // 8-15, reserved in RFC 3720; carries the command's LUN
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    CRawField<unsigned int> SnackTag;           // 20-23
    CRawField<unsigned int> StatSn;             // 24-27
    CRawField<unsigned int> ExpCmdSn;           // 28-31
    CRawField<unsigned int> MaxCmdSn;           // 32-35
    // Counts the Data-In and R2T PDUs sent for the command, so the initiator can notice a lost
    // one: three Data-In PDUs numbered 0 to 2 give 3.
    CRawField<unsigned int> ExpDataSn;          // 36-39
    CRawField<unsigned int> BidiResidualCount;  // 40-43
    // Read together with the O and U bits: 4096 bytes expected and 512 moved is an underflow of
    // 3584, while 512 expected for a command of 4096 is an overflow of 3584.
    CRawField<unsigned int> ResidualCount;      // 44-47
};

struct SScsiDataOutHeader {  // 10.7
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                 // 2-3
    CRawField<unsigned char> TotalAhsLength;    // 4
    f_u24 DataSegmentLength;                    // 5-7
    CRawField<unsigned long> Lun;               // 8-15
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    // Repeats the tag of the R2T being answered; kReservedTag marks unsolicited data.
    CRawField<unsigned int> TargetTransferTag;  // 20-23
    // Other initiator PDUs have CmdSn here. Data-Out belongs to a command already numbered and
    // takes no place in the command window, so code that reads CmdSn at byte 24 must not be
    // applied to it.
    unsigned char Reserved2[4];                 // 24-27
    CRawField<unsigned int> ExpStatSn;          // 28-31
    unsigned char Reserved3[4];                 // 32-35
    // Starts again from 0 for each R2T answered, so it orders the PDUs within one sequence and not
    // within the whole command.
    CRawField<unsigned int> DataSn;             // 36-39
    CRawField<unsigned int> BufferOffset;       // 40-43
    unsigned char Reserved4[4];                 // 44-47
};

struct SScsiDataInHeader {  // 10.7
    ISCSILIB_BHS_START
    unsigned char Reserved1;                    // 2
    // Meaningful only with kStatusBit set, as are StatSn and ResidualCount: such a PDU ends the
    // command without a separate SCSI Response.
    CRawField<unsigned char> Status;            // 3
    CRawField<unsigned char> TotalAhsLength;    // 4
    f_u24 DataSegmentLength;                    // 5-7
    CRawField<unsigned long> Lun;               // 8-15
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    CRawField<unsigned int> TargetTransferTag;  // 20-23
    CRawField<unsigned int> StatSn;             // 24-27
    CRawField<unsigned int> ExpCmdSn;           // 28-31
    CRawField<unsigned int> MaxCmdSn;           // 32-35
    CRawField<unsigned int> DataSn;             // 36-39
    // Where this segment belongs in the whole transfer: after two segments of 8192 bytes, the
    // third has offset 16384.
    CRawField<unsigned int> BufferOffset;       // 40-43
    CRawField<unsigned int> ResidualCount;      // 44-47
};

// Asks for one stretch of a write command's data. It carries no data segment itself, so
// DataSegmentLength is 0.
struct SReadyToTransferHeader {  // 10.8
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                         // 2-3
    CRawField<unsigned char> TotalAhsLength;            // 4
    f_u24 DataSegmentLength;                            // 5-7
    CRawField<unsigned long> Lun;                       // 8-15
    CRawField<unsigned int> InitiatorTaskTag;           // 16-19
    CRawField<unsigned int> TargetTransferTag;          // 20-23
    // Tells the next status number without using it up: the next PDU that does carry a status has
    // the same value.
    CRawField<unsigned int> StatSn;                     // 24-27
    CRawField<unsigned int> ExpCmdSn;                   // 28-31
    CRawField<unsigned int> MaxCmdSn;                   // 32-35
    CRawField<unsigned int> R2tSn;                      // 36-39
    CRawField<unsigned int> BufferOffset;               // 40-43
    // With BufferOffset this selects the bytes wanted: for a write of 196608 bytes whose first
    // 65536 came unsolicited, offset 65536 and length 131072 ask for the rest.
    CRawField<unsigned int> DesiredDataTransferLength;  // 44-47
};

struct STaskManagementRequestHeader {  // 10.5; Flags: F bit and function (bits 0-6)
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];                 // 2-3
    CRawField<unsigned char> TotalAhsLength;    // 4
    f_u24 DataSegmentLength;                    // 5-7
    CRawField<unsigned long> Lun;               // 8-15
    CRawField<unsigned int> InitiatorTaskTag;   // 16-19
    // Names the task to act on when the function concerns a single task; functions on a whole
    // logical unit or target use kReservedTag.
    CRawField<unsigned int> ReferencedTaskTag;  // 20-23
    CRawField<unsigned int> CmdSn;              // 24-27
    CRawField<unsigned int> ExpStatSn;          // 28-31
    // The CmdSN of the referenced task. It lets the target tell a command that has not arrived yet
    // from one that is already finished.
    CRawField<unsigned int> RefCmdSn;           // 32-35
    CRawField<unsigned int> ExpDataSn;          // 36-39
    unsigned char Reserved2[8];                 // 40-47
};

// Carries only a response code and the sequence numbers; InitiatorTaskTag is that of the
// management request, not of the task it acted on.
struct STaskManagementResponseHeader {  // 10.6
    ISCSILIB_BHS_START
    CRawField<unsigned char> Response;         // 2
    unsigned char Reserved1;                   // 3
    CRawField<unsigned char> TotalAhsLength;   // 4
    f_u24 DataSegmentLength;                   // 5-7
    unsigned char Reserved2[8];                // 8-15
    CRawField<unsigned int> InitiatorTaskTag;  // 16-19
    unsigned char Reserved3[4];                // 20-23
    CRawField<unsigned int> StatSn;            // 24-27
    CRawField<unsigned int> ExpCmdSn;          // 28-31
    CRawField<unsigned int> MaxCmdSn;          // 32-35
    unsigned char Reserved4[12];               // 36-47
};

// The data segment returns the header of the refused PDU. That copy is how the initiator finds out
// which PDU was meant, as the tag here names none.
struct SRejectHeader {  // 10.17
    ISCSILIB_BHS_START
    CRawField<unsigned char> Reason;          // 2
    unsigned char Reserved1;                  // 3
    CRawField<unsigned char> TotalAhsLength;  // 4
    f_u24 DataSegmentLength;                  // 5-7
    unsigned char Reserved2[8];               // 8-15
    CRawField<unsigned int> Tag;              // 16-19, always 0xffffffff
    unsigned char Reserved3[4];               // 20-23
    CRawField<unsigned int> StatSn;           // 24-27
    CRawField<unsigned int> ExpCmdSn;         // 28-31
    CRawField<unsigned int> MaxCmdSn;         // 32-35
    CRawField<unsigned int> DataSn;           // 36-39
    unsigned char Reserved4[8];               // 40-47
};

// Any request without a command of its own: only its CmdSN and I bit are read.
struct SUnknownRequestHeader {
    ISCSILIB_BHS_START
    unsigned char Reserved1[2];               // 2-3
    CRawField<unsigned char> TotalAhsLength;  // 4
    f_u24 DataSegmentLength;                  // 5-7
    unsigned char Reserved2[16];              // 8-23
    // At the same offset as in the login, text, logout, NOP, SCSI and task management requests, so
    // the number can be read without knowing the opcode.
    CRawField<unsigned int> CmdSn;            // 24-27
    unsigned char Reserved3[20];              // 28-47
};

#undef ISCSILIB_BHS_START

// The size check catches a forgotten field, a wrong reserved length or padding from an aligned
// member. The two offsets must agree with those CGenericPdu uses, since it reads both lengths from
// the raw bytes whatever the PDU kind.
#define ISCSILIB_CHECK_HEADER(H)                                                           \
    static_assert(sizeof(H) == 48, #H " is 48 bytes");                                     \
    static_assert(offsetof(H, TotalAhsLength) == 4 && offsetof(H, DataSegmentLength) == 5, \
                  #H " lengths")
// A header struct added above needs its own line here; nothing else checks its size.
ISCSILIB_CHECK_HEADER(SLoginRequestHeader);
ISCSILIB_CHECK_HEADER(SLoginResponseHeader);
ISCSILIB_CHECK_HEADER(STextRequestHeader);
ISCSILIB_CHECK_HEADER(STextResponseHeader);
ISCSILIB_CHECK_HEADER(SLogoutRequestHeader);
ISCSILIB_CHECK_HEADER(SLogoutResponseHeader);
ISCSILIB_CHECK_HEADER(SNopRequestHeader);
ISCSILIB_CHECK_HEADER(SNopResponseHeader);
ISCSILIB_CHECK_HEADER(SScsiRequestHeader);
ISCSILIB_CHECK_HEADER(SScsiResponseHeader);
ISCSILIB_CHECK_HEADER(SScsiDataOutHeader);
ISCSILIB_CHECK_HEADER(SScsiDataInHeader);
ISCSILIB_CHECK_HEADER(SReadyToTransferHeader);
ISCSILIB_CHECK_HEADER(STaskManagementRequestHeader);
ISCSILIB_CHECK_HEADER(STaskManagementResponseHeader);
ISCSILIB_CHECK_HEADER(SRejectHeader);
ISCSILIB_CHECK_HEADER(SUnknownRequestHeader);
#undef ISCSILIB_CHECK_HEADER

// Two fields that trade places leave the size at 48, so fields are also pinned one by one. Here
// the 6-byte ISID and the 2-byte TSIH must fill bytes 8 to 15 exactly.
static_assert(offsetof(SLoginRequestHeader, Isid) == 8 &&
              offsetof(SLoginRequestHeader, Tsih) == 14 &&
              offsetof(SLoginRequestHeader, InitiatorTaskTag) == 16 &&
              offsetof(SLoginRequestHeader, CmdSn) == 24);
// StatSn sits at byte 24 in each target PDU above, where the requests that have a CmdSn keep it;
// CGenericPdu::Describe reads that one place for both.
static_assert(offsetof(SLoginResponseHeader, StatSn) == 24 &&
              offsetof(SLoginResponseHeader, StatusClass) == 36);
static_assert(offsetof(STextRequestHeader, CmdSn) == 24 &&
              offsetof(STextResponseHeader, MaxCmdSn) == 32);
static_assert(offsetof(SLogoutRequestHeader, CmdSn) == 24 &&
              offsetof(SLogoutResponseHeader, Time2Wait) == 40);
static_assert(offsetof(SNopRequestHeader, TargetTransferTag) == 20 &&
              offsetof(SNopResponseHeader, StatSn) == 24);
// The CDB runs from byte 32 to the end of the header, so a field inserted before it would push it
// past the 48 bytes.
static_assert(offsetof(SScsiRequestHeader, Lun) == 8 &&
              offsetof(SScsiRequestHeader, ExpectedDataTransferLength) == 20 &&
              offsetof(SScsiRequestHeader, Cdb) == 32);
static_assert(offsetof(SScsiResponseHeader, Status) == 3 &&
              offsetof(SScsiResponseHeader, ExpDataSn) == 36 &&
              offsetof(SScsiResponseHeader, ResidualCount) == 44);
// Both directions keep DataSn and BufferOffset at bytes 36 and 40, although the fields before them
// differ.
static_assert(offsetof(SScsiDataOutHeader, BufferOffset) == 40 &&
              offsetof(SScsiDataInHeader, DataSn) == 36 &&
              offsetof(SScsiDataInHeader, BufferOffset) == 40);
static_assert(offsetof(SReadyToTransferHeader, R2tSn) == 36 &&
              offsetof(SReadyToTransferHeader, DesiredDataTransferLength) == 44);
// The first tag after InitiatorTaskTag is the referenced one; exchanging the two would make the
// target act on the wrong task.
static_assert(offsetof(STaskManagementRequestHeader, ReferencedTaskTag) == 20 &&
              offsetof(STaskManagementRequestHeader, RefCmdSn) == 32 &&
              offsetof(STaskManagementResponseHeader, Response) == 2 &&
              offsetof(STaskManagementResponseHeader, MaxCmdSn) == 32);
static_assert(offsetof(SRejectHeader, Reason) == 2 && offsetof(SRejectHeader, Tag) == 16 &&
              offsetof(SRejectHeader, StatSn) == 24);
// Sixteen reserved bytes after the lengths bring CmdSn to 8 + 16 = 24.
static_assert(offsetof(SUnknownRequestHeader, CmdSn) == 24);

}  // namespace iscsilib::pdu
