#include "iscsilib/connection/ResponseQueue.h"

#include <exception>
#include <list>

#include <boost/thread/lock_guard.hpp>

#include "iscsilib/pdu/RawField.h"

namespace iscsilib::target {
namespace {

// The bytes a PDU takes on the wire: header, AHS, data and padding.
std::uint64_t WireBytes(const pdu::CGenericPdu& pdu) {
    const std::size_t data = pdu.GetDataLength();
    return pdu::CGenericPdu::kBhsSize + pdu.GetAHSLength() + data +
           pdu::CGenericPdu::PaddingOf(data);
}

}  // namespace

CResponseQueue::CResponseQueue(std::shared_ptr<CStatSnCounter> statSn,
                               std::shared_ptr<synch::failure_port_t> port)
    : m_Port(std::move(port)), m_Outgoing(m_Port), m_StatSn(std::move(statSn)) {}

void CResponseQueue::Push(std::shared_ptr<IResponse> response, std::function<void()> onSent) {
    if (m_Retired) {
        // The connection was replaced: its commands end without answers, and raise nothing
        // that would end the session. The answer counts as gone.
        if (onSent) {
            onSent();
        }
        return;
    }
    if (!response) {
        m_Outgoing.Push(nullptr);
        if (m_Ready) {
            m_Ready();
        }
        return;
    }
    std::exception_ptr failure;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        response->UpdateStatus(m_StatSn);
        std::list<std::shared_ptr<pdu::CGenericPdu>> pdus;
        response->GetResponsePdus(pdus);
        std::uint64_t bytes = 0;
        for (const auto& pdu : pdus) {
            bytes += WireBytes(*pdu);
        }
        // Counted before the PDUs can be taken. A connection that has failed takes none: the
        // count goes back, and the connection is told below all the same, since a close that
        // saw the count meanwhile waits for the next look before it finishes.
        m_QueuedBytes += bytes;
        try {
            // One locked step for the whole response, so its PDUs stay contiguous on the wire
            // and StatSN grows in sending order.
            m_Outgoing.PushRange(pdus.begin(), pdus.end());
        } catch (...) {
            m_QueuedBytes -= bytes;
            failure = std::current_exception();
        }
        if (!failure && onSent && !pdus.empty()) {
            m_Callbacks.push_back({pdus.back().get(), std::move(onSent)});
        }
    }
    if (m_Ready) {
        m_Ready();
    }
    if (failure) {
        std::rethrow_exception(failure);
    }
}

void CResponseQueue::SetReadyHandler(std::function<void()> ready) {
    m_Ready = std::move(ready);
}

void CResponseQueue::Retire() {
    m_Retired = true;
}

void CResponseQueue::SetWindow(std::shared_ptr<ICmdSnCounter> window) {
    boost::lock_guard<boost::mutex> lock(m_Mutex);
    m_Window = std::move(window);
}

std::shared_ptr<pdu::CGenericPdu> CResponseQueue::WaitPop() {
    std::shared_ptr<pdu::CGenericPdu> pdu = m_Outgoing.WaitPop();
    Taken(pdu);
    return pdu;
}

bool CResponseQueue::TryPop(std::shared_ptr<pdu::CGenericPdu>& pdu) {
    if (!m_Outgoing.TryPop(pdu)) {
        return false;
    }
    Taken(pdu);
    return true;
}

void CResponseQueue::Taken(const std::shared_ptr<pdu::CGenericPdu>& pdu) {
    if (pdu) {
        m_QueuedBytes -= WireBytes(*pdu);
    }
    std::function<void()> onSent;
    {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        if (pdu && m_Window) {
            // Every PDU a target sends carries ExpCmdSN and MaxCmdSN at bytes 28-35 (RFC 3720,
            // section 10). Read before this PDU's own answer opens the window.
            unsigned int expCmdSn = 0;
            unsigned int maxCmdSn = 0;
            m_Window->Get(expCmdSn, maxCmdSn);
            auto* fields = reinterpret_cast<pdu::CRawField<unsigned int>*>(pdu->GetBHS() + 28);
            fields[0] = expCmdSn;
            fields[1] = maxCmdSn;
        }
        if (pdu && !m_Callbacks.empty() && m_Callbacks.front().lastPdu == pdu.get()) {
            onSent = std::move(m_Callbacks.front().onSent);
            m_Callbacks.pop_front();
        }
    }
    if (onSent) {
        onSent();
    }
}

void CResponseQueue::Terminate(std::exception& e) {
    if (m_Port->HasFails()) {
        return;
    }
    m_Port->OnFailed("Response queue is being terminated due to exception.", e);
}

}  // namespace iscsilib::target
