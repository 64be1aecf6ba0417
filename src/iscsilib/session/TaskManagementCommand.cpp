#include "iscsilib/session/TaskManagementCommand.h"

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/LUNList.h"
#include "iscsilib/connection/FullFeaturePhase.h"

namespace iscsilib::target {

CTaskManagementCommand::CTaskManagementCommand(const pdu::CTaskManagementRequestPacket& request,
                                               ITaskManager& tasks)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Tasks(tasks),
      m_Gate(std::make_shared<SGate>()) {}

void CTaskManagementCommand::Execute(std::shared_ptr<IPhase> phase) {
    // Every running task the function aborts keeps a copy until it has stopped; the gate opens
    // when the last one goes, which is here when none was running.
    std::shared_ptr<void> hold(nullptr, [gate = m_Gate](void*) { gate->Open(); });
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Response = Perform(*phase, hold);
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
}

void CTaskManagementCommand::WhenAnswerReady(std::function<void()> send) {
    {
        boost::lock_guard<boost::mutex> lock(m_Gate->mutex);
        if (!m_Gate->open) {
            m_Gate->send = std::move(send);
            return;
        }
    }
    send();
}

void CTaskManagementCommand::SGate::Open() {
    std::function<void()> ready;
    {
        boost::lock_guard<boost::mutex> lock(mutex);
        open = true;
        ready = std::move(send);
    }
    if (ready) {
        try {
            ready();
        } catch (const std::exception&) {
            // The connection has failed meanwhile; it ends without this answer.
        }
    }
}

unsigned char CTaskManagementCommand::Perform(IPhase& phase, const std::shared_ptr<void>& hold) {
    const auto* fullFeature = dynamic_cast<const CFullFeaturePhase*>(&phase);
    if (!fullFeature) {
        return FunctionRejected;
    }
    CIscsiTarget& target = *fullFeature->GetTarget();
    const unsigned long lun = m_Request->Lun;
    unsigned long unit = 0;
    const bool addressed = scsi::CLUNList::DecodeLun(lun, unit);
    auto lunExists = [&target, addressed, unit] {
        return addressed && target.FindLun(unit).Device != nullptr;
    };
    switch (m_Request->Flags & 0x7f) {
        case AbortTask:
            if (!lunExists()) {
                return LunDoesNotExist;
            }
            return m_Tasks.AbortTask(m_Request->ReferencedTaskTag, hold) ? FunctionComplete
                                                                         : TaskDoesNotExist;
        case AbortTaskSet:
        case ClearTaskSet:
            // Without ACA and with one connection per session both clear this session's tasks
            // of the unit.
            if (!lunExists()) {
                return LunDoesNotExist;
            }
            m_Tasks.AbortTaskSet(lun, hold);
            return FunctionComplete;
        case LogicalUnitReset:
            if (!lunExists()) {
                return LunDoesNotExist;
            }
            m_Tasks.ResetUnits(&target, lun, hold);
            target.NoteReset(unit);
            return FunctionComplete;
        case TargetWarmReset:
            m_Tasks.ResetUnits(&target, std::nullopt, hold);
            target.NoteReset(std::nullopt);
            return FunctionComplete;
        case ClearAca:
        case TargetColdReset:
        case TaskReassign:
            // No ACA, and at ErrorRecoveryLevel 0 no connection to reassign a task to.
            return FunctionNotSupported;
        default:
            return FunctionRejected;
    }
}

}  // namespace iscsilib::target
