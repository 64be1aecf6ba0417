// CScsiDevice: a SCSI direct-access block device (SBC-3) for every logical unit of one target.
// The full-feature phase of a normal session owns one and hands it each SCSI command on the
// connection's loop, or on a worker for a unit that may block. The unit is looked up for every
// command; no lock is held while it is called (COMPARE AND WRITE waits for reservations of
// overlapping ranges instead, see CLbaRangeLock; on an asynchronous unit it queues for them). Units
// whose capabilities say they can unmap are thin provisioned: UNMAP and WRITE SAME give blocks
// back.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "iscsilib/Array.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/scsi/IScsiSession.h"
#include "iscsilib/scsi/ItNexus.h"
#include "iscsilib/scsi/ModeSettings.h"
#include "iscsilib/scsi/Reservations.h"
#include "iscsilib/scsi/ScsiCommandResponse.h"
#include "iscsilib/scsi/TargetPortGroups.h"
#include "iscsilib/scsi/UnitAttentions.h"
#include "iscsilib/support/IoDev.h"

namespace iscsilib::target {

class CScsiDevice {
public:
    // The largest READ or WRITE accepted, in bytes: one command never makes the target
    // allocate more than this for its data.
    static constexpr std::uint64_t kMaxTransferBytes = 64ULL << 20;
    // The most block descriptors one UNMAP may carry.
    static constexpr std::uint32_t kMaxUnmapDescriptors = 256;

    // A block command's LBA, block count and byte 1 (0 for the 6-byte forms).
    struct SBlockRange {
        std::uint64_t Lba = 0;
        std::uint64_t Count = 0;
        unsigned int Flags = 0;
    };

    // session, when given, names the initiator in the log lines of failed commands. groups are
    // the server's target port groups: the access state of a nexus's group (its portal group
    // tag) decides which of its commands run (one active/optimized group when not given).
    explicit CScsiDevice(std::shared_ptr<CIscsiTarget> target,
                         std::shared_ptr<const IScsiSession> session = nullptr,
                         std::shared_ptr<const CTargetPortGroups> groups = nullptr);
    CScsiDevice(const CScsiDevice&) = delete;
    CScsiDevice& operator=(const CScsiDevice&) = delete;
    // The nexuses it served end: they are detached from the units' unit attentions.
    ~CScsiDevice();

    // Makes the nexus known to the target and its units now (a session's start), so that unit
    // attentions established for every nexus reach it before its first command. A command on a
    // nexus not attached yet attaches it.
    void Attach(const SItNexus& nexus);

    // Runs one command, arriving on nexus, against the unit that lunField (the LUN field of
    // the SCSI Command PDU) addresses. data is the write data (may be empty). Never throws for
    // a SCSI-level failure: every failure is answered with CHECK CONDITION (or RESERVATION
    // CONFLICT).
    SScsiCommandResponse ExecuteScsiCommand(std::shared_ptr<cnt::array_t<char>> cdb,
                                            std::shared_ptr<cnt::array_t<char>> data,
                                            unsigned long lunField,
                                            const SItNexus& nexus);

    // Runs the next step of a command that StartAsync carries out in several (the write of a
    // COMPARE AND WRITE after its read, a write once the blocks it waited for are free), on the
    // command's own thread (its connection's loop), so that a unit's thread only hands off.
    // step is told whether the command still wants it: false once it has been aborted, and the
    // step then ends the command without calling the unit. Must not block, and should not run
    // step inside the call: it is made inside a unit's completion, where the unit must not be
    // called again.
    using Resume = std::function<void(std::function<void(bool wanted)> step)>;

    // The commands an asynchronous unit carries out without a thread: READ and WRITE (6, 10,
    // 12, 16), SYNCHRONIZE CACHE (10, 16), COMPARE AND WRITE, WRITE SAME (10, 16), UNMAP and
    // VERIFY (10, 12, 16). For such a command to such a unit, admits and checks it as
    // ExecuteScsiCommand does, submits it to the unit and returns true; deliver is then called
    // exactly once with the answer, on the thread that completes it (the unit's, this one for
    // a command refused before the unit is called, the deadlines' when the unit's
    // CompletionTimeout passes, or the one resume runs steps on). Never waits: a command whose
    // blocks another holds (COMPARE AND WRITE against writes) waits in the range lock's queue
    // and goes on through resume. Every other command and every other unit return false, and
    // the caller runs ExecuteScsiCommand instead. deliver must not block; the device may be gone
    // by then. Without resume, later steps run on the thread that lets them go on.
    bool StartAsync(std::shared_ptr<cnt::array_t<char>> cdb,
                    std::shared_ptr<cnt::array_t<char>> data,
                    unsigned long lunField,
                    const SItNexus& nexus,
                    std::function<void(SScsiCommandResponse)> deliver,
                    Resume resume = nullptr);

    // Whether the unit that lunField addresses says it may block (false for no unit).
    bool MayBlock(unsigned long lunField) const;

    // Before the Data-Out of a command is solicited: the CHECK CONDITION answer of a command
    // whose Expected Data Transfer Length exceeds kMaxTransferBytes, or is not what its CDB
    // transfers where that must match (VERIFY, ORWRITE, WRITE ATOMIC, WRITE SAME, COMPARE AND
    // WRITE), or whose blocks lie outside the unit, or that Admit refuses (no unit, a write to
    // a read-only unit); empty when the data may be solicited. commandBytes, when given, is set
    // to what the CDB transfers (transfer length x block size for the block writes, else the
    // expected length): WRITE and WRITE AND VERIFY take the smaller of the two, and the
    // difference is their residual. Commands without a Data-Out rule here are left to
    // ExecuteScsiCommand.
    std::optional<SScsiCommandResponse> CheckDataOut(std::shared_ptr<cnt::array_t<char>> cdb,
                                                     unsigned long lunField,
                                                     std::uint64_t expectedLength,
                                                     const SItNexus& nexus,
                                                     std::uint64_t* commandBytes = nullptr);

private:
    using Buffer = std::shared_ptr<cnt::array_t<char>>;

    // What every command passes before its handler: the LUN must address a unit (INQUIRY and
    // REQUEST SENSE of a missing one are answered here), a unit attention waiting for the
    // nexus is reported and cleared (but for INQUIRY, REPORT LUNS and REQUEST SENSE), the
    // access state of the nexus's target port group must admit the command, a read-only unit
    // refuses commands that change it, and a service action must name a command that exists. Sets
    // lun to the unit's number; a returned answer ends the command.
    // held: the unit as BeginCommand gave it to the running command; null: looked up here.
    std::optional<SScsiCommandResponse> Admit(const Buffer& cdb,
                                              unsigned long lunField,
                                              const SItNexus& nexus,
                                              unsigned long& lun,
                                              const CIscsiTarget::SLun* held = nullptr);
    // StartAsync without the counting and holding.
    bool StartAsyncImpl(std::shared_ptr<cnt::array_t<char>> cdb,
                        std::shared_ptr<cnt::array_t<char>> data,
                        unsigned long lunField,
                        const SItNexus& nexus,
                        const std::function<void(SScsiCommandResponse)>& deliver,
                        const Resume& resume,
                        const CIscsiTarget::SLun* holding);
    // ExecuteScsiCommand without the counting.
    SScsiCommandResponse Answer(const Buffer& cdb,
                                Buffer data,
                                unsigned long lunField,
                                const SItNexus& nexus,
                                const CIscsiTarget::SLun* held);

    SScsiCommandResponse ExecuteScsiCommandImpl(Buffer cdb,
                                                Buffer data,
                                                unsigned long lun,
                                                const SItNexus& nexus);

    // Handlers, in opcode order. The CDB device is positioned after the opcode byte. Each
    // throws CScsiExc for a SCSI error; any other exception (the unit's, an unknown LUN, an
    // allocation) is turned into sense, and logged once, by ExecuteScsiCommand.
    SScsiCommandResponse TestUnitReady();
    SScsiCommandResponse RequestSense(io::io_dev_t& cdb, unsigned long lun, const SItNexus& nexus);
    SScsiCommandResponse Inquiry(io::io_dev_t& cdb, unsigned long lun, const SItNexus& nexus);
    SScsiCommandResponse ModeSense(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse ReadCapacity10(unsigned long lun);
    SScsiCommandResponse SynchronizeCache10(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse WriteSame10(io::io_dev_t& cdb, unsigned long lun, const Buffer& data);
    SScsiCommandResponse Unmap(io::io_dev_t& cdb, unsigned long lun, const Buffer& data);
    SScsiCommandResponse ModeSense10(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse ModeSelect(bool tenByte,
                                    const Buffer& cdb,
                                    unsigned long lun,
                                    const SItNexus& nexus,
                                    const Buffer& data);
    SScsiCommandResponse CompareAndWrite(io::io_dev_t& cdb, unsigned long lun, const Buffer& data);
    SScsiCommandResponse SynchronizeCache16(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse WriteSame16(io::io_dev_t& cdb, unsigned long lun, const Buffer& data);
    SScsiCommandResponse ServiceActionIn16(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse ReportLuns(io::io_dev_t& cdb, const SItNexus& nexus);
    SScsiCommandResponse PersistentReserveIn(io::io_dev_t& cdb, unsigned long lun);
    SScsiCommandResponse PersistentReserveOut(io::io_dev_t& cdb,
                                              unsigned long lun,
                                              const SItNexus& nexus,
                                              const Buffer& data);
    SScsiCommandResponse ReserveOrRelease(unsigned char opcode,
                                          const Buffer& cdb,
                                          unsigned long lun,
                                          const SItNexus& nexus);
    SScsiCommandResponse MaintenanceIn(io::io_dev_t& cdb, unsigned long lun);
    // REPORT TARGET PORT GROUPS (SPC-4 6.36), a MAINTENANCE IN service action; format is the
    // PARAMETER DATA FORMAT field.
    SScsiCommandResponse ReportTargetPortGroups(unsigned int format,
                                                std::uint64_t allocationLength);
    [[noreturn]] void UnknownScsi();

    // The bodies shared by the forms of one command; the forms differ in their CDB only.
    SScsiCommandResponse Read(const SBlockRange& range, unsigned long lun);
    SScsiCommandResponse Write(const SBlockRange& range, unsigned long lun, const Buffer& data);
    SScsiCommandResponse ReadBlocks(std::uint64_t lba, std::uint64_t count, unsigned long lun);
    SScsiCommandResponse WriteBlocks(std::uint64_t lba,
                                     std::uint64_t count,
                                     unsigned long lun,
                                     const Buffer& data,
                                     bool forceUnitAccess);
    SScsiCommandResponse OrWrite(const SBlockRange& range, unsigned long lun, const Buffer& data);
    SScsiCommandResponse WriteAtomic(const SBlockRange& range,
                                     unsigned long lun,
                                     const Buffer& data);
    SScsiCommandResponse ReadDefectData(const Buffer& cdb, bool twelveByte);
    SScsiCommandResponse VerifyBlocks(const SBlockRange& range,
                                      unsigned long lun,
                                      const Buffer& data);
    SScsiCommandResponse WriteAndVerifyBlocks(const SBlockRange& range,
                                              unsigned long lun,
                                              const Buffer& data);
    SScsiCommandResponse PreFetch(const SBlockRange& range, unsigned long lun);
    SScsiCommandResponse SynchronizeCache(std::uint64_t lba,
                                          std::uint64_t count,
                                          unsigned long lun);
    SScsiCommandResponse WriteSame(const SBlockRange& range,
                                   bool noDataOutBuffer,
                                   unsigned long lun,
                                   const Buffer& data);
    // The service actions of SERVICE ACTION IN (16).
    SScsiCommandResponse ReadCapacity16(std::uint64_t allocationLength, unsigned long lun);
    SScsiCommandResponse GetLbaStatus(std::uint64_t lba,
                                      std::uint64_t allocationLength,
                                      unsigned long lun);
    // The mode parameter list of MODE SENSE (6) for byte 2 of the CDB (page control and page
    // code): header, block descriptor and pages.
    Buffer ModeSenseData(unsigned int pageControlAndCode, unsigned long lun);
    // The same with the fixed values of the pages (0x3F: all of them).
    Buffer ModePages(unsigned int page,
                     const std::shared_ptr<ILunDevice>& unit,
                     bool writeProtected);
    // The unit, or null when the target has no unit of that number.
    std::shared_ptr<ILunDevice> FindUnit(unsigned long lun) const;

    // A WRITE or WRITE AND VERIFY whose data is not what its CDB names (a residual write):
    // the CDB then names the whole blocks received, and the data is cut to them.
    void TrimToReceived(Buffer& cdb, Buffer& data, unsigned long lunField) const;

    // "initiator [...], target [...], session [...]" for log lines; empty without a session.
    std::string Who() const;
    // The identity INQUIRY reports for the unit, defaults filled in.
    CIscsiTarget::SLunIdentity IdentityOf(unsigned long lun) const;

    // The shared state of a unit that the device keeps at hand.
    struct SUnitState {
        std::weak_ptr<ILunDevice> Unit;
        std::shared_ptr<CUnitAttentions> Attentions;
        std::shared_ptr<CReservations> Reservations;
        std::shared_ptr<CModeSettings> Mode;
    };
    // The unit attentions of the unit and of the target, with the nexus attached to both, and
    // the unit's reservations. unit may be null: the target's alone.
    struct SShared {
        SUnitState Unit;
        std::shared_ptr<CUnitAttentions> Target;
    };
    SShared SharedFor(const SItNexus& nexus,
                      const std::shared_ptr<ILunDevice>& unit,
                      unsigned long lun);

    // What one nexus is attached to.
    struct SAttached {
        SItNexus Nexus;
        std::shared_ptr<CUnitAttentions> Target;
        std::map<const ILunDevice*, SUnitState> Units;
    };

    const std::shared_ptr<CIscsiTarget> m_Target;
    const std::shared_ptr<const IScsiSession> m_Session;
    const std::shared_ptr<const CTargetPortGroups> m_Groups;
    std::mutex m_AttachedMutex;                   // commands of a session run concurrently
    std::map<std::string, SAttached> m_Attached;  // by SItNexus::Key; guarded
};

}  // namespace iscsilib::target
