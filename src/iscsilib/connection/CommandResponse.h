// CCommandResponse: the answer of an executed command, as the response queue sees it. The
// command owns the PDUs; this object lets it take the connection's StatSN and the session's
// current ExpCmdSN and MaxCmdSN when it is queued. Built and used on the connection's loop.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/ICommand.h"
#include "iscsilib/connection/IResponse.h"

namespace iscsilib::target {

class CCommandResponse : public IResponse {
public:
    CCommandResponse(std::shared_ptr<ICommand> command, std::shared_ptr<ICmdSnCounter> counter);

    // The command stamps its PDUs with the StatSN and increments the counter once.
    void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) override;
    // Reads the window now, lets the command write it, then appends the command's PDUs.
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    std::shared_ptr<ICommand> m_Command;
    std::shared_ptr<ICmdSnCounter> m_Counter;
};

}  // namespace iscsilib::target
