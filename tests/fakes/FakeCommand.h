// CFakeCommand: a protocol command answered by one NOP-In-shaped PDU. It records the phase it
// ran against and the order of the calls it received, and can run preset actions inside
// Execute (e.g. to throw) and UpdateStatus (e.g. to look at the connection when it is queued).
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

#include <iscsilib/connection/CommandBase.h>
#include <iscsilib/pdu/GenericPdu.h>
#include <iscsilib/pdu/Headers.h>
#include <iscsilib/pdu/OpCode.h>

namespace iscsilib::fakes {

class CFakeCommand : public target::CCommandBase {
public:
    explicit CFakeCommand(unsigned int cmdSn = 0,
                          bool immediate = false,
                          std::shared_ptr<pdu::CGenericPdu> request = nullptr)
        : CCommandBase(cmdSn, immediate, std::move(request)), m_Pdu(pdu::CGenericPdu::CreateNew()) {
        m_Pdu->SetOpcode(pdu::EOpCode::NopIn);
    }

    void Execute(std::shared_ptr<target::IPhase> phase) override {
        m_Calls.push_back("Execute");
        m_Phase = std::move(phase);
        if (m_OnExecute) {
            m_OnExecute();
        }
    }
    void UpdateStatus(std::shared_ptr<target::CStatSnCounter> counter) override {
        m_Calls.push_back("UpdateStatus");
        if (m_OnUpdateStatus) {
            m_OnUpdateStatus();
        }
        Header()->StatSn = counter->Get();
        counter->Increment();
    }
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override {
        m_Calls.push_back("UpdateSNs");
        Header()->ExpCmdSn = expCmdSn;
        Header()->MaxCmdSn = maxCmdSn;
    }
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override {
        m_Calls.push_back("GetResponsePdus");
        pdus.push_back(m_Pdu);
    }

    pdu::SNopResponseHeader* Header() const {
        return reinterpret_cast<pdu::SNopResponseHeader*>(m_Pdu->GetBHS());
    }

    std::shared_ptr<pdu::CGenericPdu> m_Pdu;
    std::function<void()> m_OnExecute;
    std::function<void()> m_OnUpdateStatus;
    std::shared_ptr<target::IPhase> m_Phase;
    std::vector<std::string> m_Calls;
};

}  // namespace iscsilib::fakes
