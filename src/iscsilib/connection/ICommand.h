// ICommand: one request PDU turned into a command. Built on the connection's loop; Execute runs
// once against the current phase; WhenAnswerReady then says when its answer may be queued;
// UpdateStatus, UpdateSNs and GetResponsePdus run once each, in that order, as it is queued.
#pragma once

#include <functional>
#include <list>
#include <memory>

#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/StatSnCounter.h"
#include "iscsilib/pdu/GenericPdu.h"

namespace iscsilib::target {

class ICommand {
public:
    virtual ~ICommand() = default;

    virtual unsigned int GetCmdSn() const = 0;
    virtual bool IsImmediate() const = 0;
    // The request PDU the command answers (its header names the task); may be empty for
    // commands not built from a PDU.
    virtual std::shared_ptr<pdu::CGenericPdu> GetRequestPdu() const = 0;
    virtual void Execute(std::shared_ptr<IPhase> phase) = 0;
    // Calls send (which queues the answer) once the answer may leave: at once for most
    // commands; for task management once the tasks it aborted have stopped, from the thread
    // where the last of them stops.
    virtual void WhenAnswerReady(std::function<void()> send) = 0;
    // Writes the StatSN into the answer PDUs and increments the counter once.
    virtual void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) = 0;
    virtual void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) = 0;
    virtual void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) = 0;
};

}  // namespace iscsilib::target
