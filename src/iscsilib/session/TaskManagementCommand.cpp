#include "iscsilib/session/TaskManagementCommand.h"

#include "iscsilib/LUNList.h"
#include "iscsilib/connection/FullFeaturePhase.h"

namespace iscsilib::target {

CTaskManagementCommand::CTaskManagementCommand(const pdu::CTaskManagementRequestPacket& request,
                                               ITaskManager& tasks)
    : CProtocolCommand(request->CmdSn, request.GetPdu()->IsImmediate()),
      m_Request(request),
      m_Tasks(tasks) {}

void CTaskManagementCommand::Execute(std::shared_ptr<IPhase> phase) {
    m_Response->Flags = pdu::kFinalBit;
    m_Response->Response = Perform(*phase);
    m_Response->InitiatorTaskTag = m_Request->InitiatorTaskTag;
}

unsigned char CTaskManagementCommand::Perform(IPhase& phase) {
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
            return m_Tasks.AbortTask(m_Request->ReferencedTaskTag) ? FunctionComplete
                                                                   : TaskDoesNotExist;
        case AbortTaskSet:
        case ClearTaskSet:
            // Without ACA and with one connection per session both clear this session's tasks
            // of the unit.
            if (!lunExists()) {
                return LunDoesNotExist;
            }
            m_Tasks.AbortTaskSet(lun);
            return FunctionComplete;
        case LogicalUnitReset:
            if (!lunExists()) {
                return LunDoesNotExist;
            }
            m_Tasks.ResetUnits(&target, lun);
            target.NoteReset(unit);
            return FunctionComplete;
        case TargetWarmReset:
            m_Tasks.ResetUnits(&target, std::nullopt);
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
