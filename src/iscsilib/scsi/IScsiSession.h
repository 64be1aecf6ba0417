// IScsiSession: what the SCSI device needs of the session whose commands it runs: the counters
// of the session's commands, the session's names for log lines, and the end of other nexuses'
// tasks that PREEMPT AND ABORT asks for. The iSCSI session's context implements it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "iscsilib/ILunDevice.h"
#include "iscsilib/IoCounters.h"
#include "iscsilib/scsi/ItNexus.h"

namespace iscsilib::target {

class IScsiSession {
public:
    virtual ~IScsiSession() = default;

    // The session's SCSI commands, counted by its SCSI device.
    virtual const std::shared_ptr<CIoCounters>& GetCounters() const = 0;
    // ", initiator [NAME], target [NAME], session [TSIH]", each name once known.
    virtual std::string Describe() const = 0;
    // Ends, without answers, every task of the given I_T nexuses (of any session) addressed to
    // unit, and returns once they have stopped.
    virtual void AbortNexusTasks(const std::vector<SItNexus>& nexuses,
                                 const std::shared_ptr<ILunDevice>& unit) const = 0;
};

}  // namespace iscsilib::target
