// CCommandBase: the CmdSN and immediate flag every command keeps from its request.
#pragma once

#include "iscsilib/target/common/ICommand.h"

namespace iscsilib::target {

class CCommandBase : public ICommand {
public:
    CCommandBase(unsigned int cmdSn, bool immediate) : m_CmdSn(cmdSn), m_Immediate(immediate) {}

    unsigned int GetCmdSn() const override { return m_CmdSn; }
    bool IsImmediate() const override { return m_Immediate; }

private:
    const unsigned int m_CmdSn;
    const bool m_Immediate;
};

}  // namespace iscsilib::target
