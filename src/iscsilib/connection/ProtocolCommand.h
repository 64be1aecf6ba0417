// CProtocolCommand: the base of the commands answered with one PDU (Login, Logout, NOP, Text,
// Reject). It stamps StatSN, ExpCmdSN and MaxCmdSN into that PDU when the response is queued;
// the command fills the rest of it in Execute.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/CommandBase.h"
#include "iscsilib/pdu/GenericPdu.h"

namespace iscsilib::target {

template <class TResponsePacket>
class CProtocolCommand : public CCommandBase {
public:
    CProtocolCommand(unsigned int cmdSn,
                     bool immediate,
                     std::shared_ptr<pdu::CGenericPdu> request = nullptr)
        : CCommandBase(cmdSn, immediate, std::move(request)),
          m_Response(pdu::CGenericPdu::CreateNew()) {}

    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override {
        m_Response->StatSn = counter->Get();
        counter->Increment();
    }
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override {
        m_Response->ExpCmdSn = expCmdSn;
        m_Response->MaxCmdSn = maxCmdSn;
    }
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override {
        pdus.push_back(m_Response.GetPdu());
    }

protected:
    TResponsePacket m_Response;
};

}  // namespace iscsilib::target
