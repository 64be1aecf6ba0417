// CTaskManagementCommand: a Task Management Function Request (RFC 3720, section 10.5), answered
// with a Task Management Function Response (10.6). Built by the command parser on the
// connection's loop with the session it came to; executed by the session, where it aborts tasks
// without waiting; its answer is queued once the last task it aborted has stopped, from the
// thread where that happens.
#pragma once

#include <functional>
#include <memory>

#include <boost/thread/mutex.hpp>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/session/ITaskManager.h"

namespace iscsilib::target {

class CTaskManagementCommand : public CProtocolCommand<pdu::CTaskManagementResponsePacket> {
public:
    // Function codes of byte 1, bits 0-6.
    enum EFunction : unsigned char {
        AbortTask = 1,
        AbortTaskSet = 2,
        ClearAca = 3,
        ClearTaskSet = 4,
        LogicalUnitReset = 5,
        TargetWarmReset = 6,
        TargetColdReset = 7,
        TaskReassign = 8,
    };
    // Response codes of byte 2.
    enum EResponse : unsigned char {
        FunctionComplete = 0,
        TaskDoesNotExist = 1,
        LunDoesNotExist = 2,
        FunctionNotSupported = 5,
        FunctionRejected = 255,
    };

    // tasks is the session the request came to; it outlives the command's execution.
    CTaskManagementCommand(const pdu::CTaskManagementRequestPacket& request, ITaskManager& tasks);
    CTaskManagementCommand(const CTaskManagementCommand&) = delete;
    CTaskManagementCommand& operator=(const CTaskManagementCommand&) = delete;

    // Outside the full feature phase of a normal session every function is rejected.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void WhenAnswerReady(std::function<void()> send) override;

private:
    // Opens once the aborted tasks have stopped; then the answer may leave.
    struct SGate {
        boost::mutex mutex;
        bool open = false;           // guarded by mutex
        std::function<void()> send;  // guarded by mutex; set when the answer is ready first
        void Open();
    };

    unsigned char Perform(IPhase& phase, const std::shared_ptr<void>& hold);

    const pdu::CTaskManagementRequestPacket m_Request;
    ITaskManager& m_Tasks;
    const std::shared_ptr<SGate> m_Gate;
};

}  // namespace iscsilib::target
