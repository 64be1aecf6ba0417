// CCommandBase: the CmdSN and immediate flag every command keeps from its request, and the
// request PDU itself.
#pragma once

#include <memory>

#include "iscsilib/connection/ICommand.h"

namespace iscsilib::target {

class CCommandBase : public ICommand {
public:
    CCommandBase(unsigned int cmdSn,
                 bool immediate,
                 std::shared_ptr<pdu::CGenericPdu> request = nullptr)
        : m_CmdSn(cmdSn), m_Immediate(immediate), m_Request(std::move(request)) {}

    unsigned int GetCmdSn() const override { return m_CmdSn; }
    bool IsImmediate() const override { return m_Immediate; }
    std::shared_ptr<pdu::CGenericPdu> GetRequestPdu() const override { return m_Request; }
    void WhenAnswerReady(std::function<void()> send) override { send(); }

private:
    const unsigned int m_CmdSn;
    const bool m_Immediate;
    const std::shared_ptr<pdu::CGenericPdu> m_Request;
};

}  // namespace iscsilib::target
