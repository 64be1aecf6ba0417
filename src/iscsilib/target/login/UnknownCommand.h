// CUnknownCommand: a request the target has no command for (task management, SNACK, reserved
// opcodes), answered with a Reject "command not supported" that carries the request's header. Built
// by the command parser on the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/ProtocolCommand.h"

namespace iscsilib::target {

class CUnknownCommand
    : public CProtocolCommand<pdu::CPacket<pdu::SRejectHeader, pdu::EOpCode::Reject>> {
public:
    explicit CUnknownCommand(const pdu::CUnknownRequestPacket& request);
    CUnknownCommand(const CUnknownCommand&) = delete;
    CUnknownCommand& operator=(const CUnknownCommand&) = delete;
    ~CUnknownCommand() override;

    // The phase is not used.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CUnknownRequestPacket m_Request;
};

}  // namespace iscsilib::target
