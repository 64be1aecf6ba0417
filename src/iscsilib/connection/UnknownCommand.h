// CUnknownCommand: a request the target has no command for (task management, SNACK, reserved
// opcodes), answered with a Reject "command not supported" that carries the request's header. Built
// by the command parser on the connection's loop; executed on the connection's loop.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CUnknownCommand
    : public CProtocolCommand<pdu::CPacket<pdu::SRejectHeader, pdu::EOpCode::Reject>> {
public:
    // Reject reasons (RFC 3720, section 10.17.1).
    static constexpr unsigned char kDataDigestError = 0x02;
    static constexpr unsigned char kCommandNotSupported = 0x05;
    static constexpr unsigned char kTooManyImmediateCommands = 0x06;

    explicit CUnknownCommand(const pdu::CUnknownRequestPacket& request,
                             unsigned char reason = kCommandNotSupported);
    CUnknownCommand(const CUnknownCommand&) = delete;
    CUnknownCommand& operator=(const CUnknownCommand&) = delete;
    ~CUnknownCommand() override;

    // The phase is not used.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CUnknownRequestPacket m_Request;
    const unsigned char m_Reason;
};

}  // namespace iscsilib::target
