// CNopCommand: a NOP-Out, answered with a NOP-In whatever the phase. Built by the command
// parser on the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/ProtocolCommand.h"

namespace iscsilib::target {

class CNopCommand
    : public CProtocolCommand<pdu::CPacket<pdu::SNopResponseHeader, pdu::EOpCode::NopIn>> {
public:
    explicit CNopCommand(const pdu::CNopOutPacket& request);
    CNopCommand(const CNopCommand&) = delete;
    CNopCommand& operator=(const CNopCommand&) = delete;
    ~CNopCommand() override;

    // The phase is not used; ping data is not returned.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CNopOutPacket m_Request;
};

}  // namespace iscsilib::target
