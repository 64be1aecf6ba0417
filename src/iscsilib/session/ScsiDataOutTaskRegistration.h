// CScsiDataOutTaskRegistration: keeps a write's Data-Out task in the connection's data channel
// exactly as long as the SCSI command that owns this object lives. Built on the receiving
// loop with the command; destroyed on whichever thread releases the command last.
#pragma once

#include <memory>

#include "iscsilib/connection/ScsiDataChannel.h"
#include "iscsilib/connection/ScsiDataOutTask.h"

namespace iscsilib::target {

class CScsiDataOutTaskRegistration {
public:
    // Registers the task under its Initiator Task Tag; an empty task (not a write) is not
    // registered.
    CScsiDataOutTaskRegistration(std::shared_ptr<CScsiDataChannel> channel,
                                 std::shared_ptr<CScsiDataOutTask> task);
    ~CScsiDataOutTaskRegistration();
    CScsiDataOutTaskRegistration(const CScsiDataOutTaskRegistration&) = delete;
    CScsiDataOutTaskRegistration& operator=(const CScsiDataOutTaskRegistration&) = delete;

    const std::shared_ptr<CScsiDataOutTask>& FindTask() const { return m_Task; }

private:
    std::shared_ptr<CScsiDataChannel> m_Channel;
    std::shared_ptr<CScsiDataOutTask> m_Task;
};

}  // namespace iscsilib::target
