#include "iscsilib/target/session/ResponseQueue.h"

#include <list>

namespace iscsilib::target {

CResponseQueue::CResponseQueue(std::shared_ptr<CStatSnCounter> statSn,
                               std::shared_ptr<synch::completion_port_t> port)
    : m_Port(std::move(port)), m_Outgoing(m_Port), m_StatSn(std::move(statSn)) {}

void CResponseQueue::Push(std::shared_ptr<IResponse> response) {
    if (!response) {
        m_Outgoing.Push(nullptr);
        return;
    }
    response->UpdateStatus(m_StatSn);
    std::list<std::shared_ptr<pdu::CGenericPdu>> pdus;
    response->GetResponsePdus(pdus);
    // One locked step and one wake-up of the sender for the whole response, so its PDUs stay
    // contiguous on the wire.
    m_Outgoing.PushRange(pdus.begin(), pdus.end());
}

std::shared_ptr<pdu::CGenericPdu> CResponseQueue::WaitPop() {
    return m_Outgoing.WaitPop();
}

void CResponseQueue::Terminate(std::exception& e) {
    if (m_Port->HasFails()) {
        return;
    }
    m_Port->OnFailed("Response queue is being terminated due to exception.", e);
}

}  // namespace iscsilib::target
