// IConnectionSession: what a connection's opcode dispatch (CCommandsParser) needs of the
// session it is bound to. The session layer implements it (CSession) and builds its own
// commands from the PDUs the dispatch hands it, so that nothing on the connection's side
// depends on how sessions run. Called on the connection's loop, Ping's push from any thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/ICommand.h"
#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/PhaseHolder.h"
#include "iscsilib/connection/ResponseQueue.h"
#include "iscsilib/connection/ScsiDataChannel.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/OpCode.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/support/EventLoop.h"

namespace iscsilib::target {

class IConnectionSession {
public:
    using post_t = std::function<void(std::function<void()>)>;

    virtual ~IConnectionSession() = default;

    virtual const std::shared_ptr<CSessionContext>& GetSessionContext() const = 0;
    virtual std::shared_ptr<ICmdSnCounter> GetWindow() const = 0;
    // Where evaluations that other threads ask for run: the loop of the session's connection.
    virtual void SetExecutor(post_t post) = 0;
    // A new login phase for a connection of this session (see CSession::CreateLoginPhase).
    virtual std::shared_ptr<IPhase> CreateLoginPhase(const std::string& targetAddress,
                                                     const std::string& peerAddress,
                                                     bool joining,
                                                     std::function<void()> onGranted) = 0;
    // Queues a command of any PDU but a SCSI Command (or a NOP-In ping of the target's) into
    // the session's CmdSN order; opcode is the PDU's and says how the session schedules it.
    // Its answers go to answers, through the connection's phase in phases. Raises the
    // session's failure once it has failed.
    virtual void PushProtocolCommand(std::shared_ptr<ICommand> command,
                                     pdu::EOpCode opcode,
                                     std::shared_ptr<CPhaseHolder> phases,
                                     std::shared_ptr<CResponseQueue> answers) = 0;
    // Queues the SCSI command of a SCSI Command PDU; its Data-Out arrive through channel, its
    // result is delivered on loop. dataDigestError: the immediate data arrived damaged, so the
    // write runs out its data and ends with CHECK CONDITION. An immediate command beyond the
    // session's limit is answered with a Reject in its place.
    virtual void PushScsiCommand(std::shared_ptr<pdu::CGenericPdu> pdu,
                                 std::shared_ptr<CScsiDataChannel> channel,
                                 std::shared_ptr<CPhaseHolder> phases,
                                 std::shared_ptr<CResponseQueue> answers,
                                 std::weak_ptr<synch::event_loop_t> loop,
                                 bool dataDigestError) = 0;
    // The command of a Task Management Function Request, which works on this session's tasks.
    virtual std::shared_ptr<ICommand> CreateTaskManagementCommand(
        const pdu::CTaskManagementRequestPacket& request) = 0;
};

}  // namespace iscsilib::target
