/*
 * Passes the response queue's calls on to the command and supplies the command window from the
 * counter.
 */
#include "iscsilib/connection/CommandResponse.h"

namespace iscsilib::target {

CCommandResponse::CCommandResponse(std::shared_ptr<ICommand> command,
                                   std::shared_ptr<ICmdSnCounter> counter)
    : m_Command(std::move(command)), m_Counter(std::move(counter)) {}

void CCommandResponse::UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) {
    m_Command->UpdateStatus(std::move(statSn));
}

void CCommandResponse::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    unsigned int expCmdSn = 0;
    unsigned int maxCmdSn = 0;
    // Read here rather than in the constructor, because the window may have moved since the answer
    // was built.
    m_Counter->Get(expCmdSn, maxCmdSn);
    m_Command->UpdateSNs(expCmdSn, maxCmdSn);
    m_Command->GetResponsePdus(pdus);
}

}  // namespace iscsilib::target
