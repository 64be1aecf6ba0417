// IPhase: what a request means at the current point of a session's life (login, discovery,
// full feature, shutdown). Operations are called on the connection's loop, without the
// session lock, except HandleScsi of a command whose unit may block, which runs on a worker;
// errors leave by exception and end the session. A phase never replaces
// itself: it offers its successor through TryGetNextPhase.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include "iscsilib/Array.h"
#include "iscsilib/pdu/OpCode.h"
#include "iscsilib/pdu/tools.h"

namespace iscsilib::target {

// The stage fields of a Login Request (RFC 3720 section 10.12.3). A login phase that cannot
// let the initiator leave the current stage yet clears transit; the Login Response then
// carries T = 0 and the stage stays.
struct SLoginStage {
    pdu::ELoginStageCode current = pdu::ELoginStageCode::SecurityNegotiation;  // CSG
    pdu::ELoginStageCode next = pdu::ELoginStageCode::SecurityNegotiation;     // NSG
    bool transit = false;                                                      // T
};

class IPhase {
public:
    virtual ~IPhase() = default;

    virtual unsigned short GetSessionId() = 0;
    // A Login Request's keys and stages; fills the answer keys and may clear stage.transit.
    virtual void HandleLogin(const std::list<SPair>& request,
                             std::list<SPair>& response,
                             SLoginStage& stage) = 0;
    virtual void HandleLogout() = 0;
    // The value of a "SendTargets" key; fills the answer keys.
    virtual void HandleSendTargets(const std::string& value, std::list<SPair>& response) = 0;
    // A SCSI command: CDB, write data (may be empty) and LUN in; status, Data-In and sense out
    // (either buffer may be empty).
    virtual void HandleScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                            std::shared_ptr<cnt::array_t<char>> data,
                            unsigned long lun,
                            char& status,
                            std::shared_ptr<cnt::array_t<char>>& dataIn,
                            std::shared_ptr<cnt::array_t<char>>& sense) = 0;
    // Before the data of a SCSI command with the W bit is solicited: true when the initiator may
    // send data; false when the command is answered at once, without its data, with status and
    // sense (a transfer that does not match the CDB or is too large). commandBytes is set to
    // what the CDB transfers: the smaller of it and expectedLength is solicited, and the
    // difference is the command's residual (a WRITE whose length differs from its CDB's).
    virtual bool AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> cdb,
                                   unsigned long lun,
                                   std::uint64_t expectedLength,
                                   std::uint64_t& commandBytes,
                                   char& status,
                                   std::shared_ptr<cnt::array_t<char>>& sense) = 0;
    // Status, Data-In and sense of a SCSI command that finished without a thread of its own.
    using ScsiDone = std::function<void(char status,
                                        std::shared_ptr<cnt::array_t<char>> dataIn,
                                        std::shared_ptr<cnt::array_t<char>> sense)>;
    // Runs a later step of a command started by StartScsi on the command's own thread; the
    // step is told whether the command still wants it (false once aborted). Never blocks.
    using ScsiResume = std::function<void(std::function<void(bool wanted)> step)>;
    // A SCSI command the phase can start without waiting (block I/O of an asynchronous unit):
    // true when it was started, and done is then called exactly once, on whatever thread
    // finishes it (the unit's, or this one); false when the caller runs HandleScsi instead.
    // Commands of several steps run the later ones through resume.
    virtual bool StartScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                           std::shared_ptr<cnt::array_t<char>> data,
                           unsigned long lun,
                           ScsiDone done,
                           ScsiResume resume) = 0;
    // Whether HandleScsi of a command to this LUN may wait (its unit says it may block): such
    // commands run on the server's workers, all others on the connection's loop.
    virtual bool MayBlock(unsigned long lun) = 0;
    // The phase that is to follow this one, or empty.
    virtual std::shared_ptr<IPhase> TryGetNextPhase() = 0;
};

}  // namespace iscsilib::target
