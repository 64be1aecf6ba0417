// CLoginCommand: a Login Request, answered with a Login Response carrying the login phase's
// answer keys. Built by the command parser on the connection's loop and executed there, in the
// session's CmdSN order.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CLoginCommand
    : public CProtocolCommand<
          pdu::CTextPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse>> {
public:
    explicit CLoginCommand(const pdu::CLoginRequestData& request);
    CLoginCommand(const CLoginCommand&) = delete;
    CLoginCommand& operator=(const CLoginCommand&) = delete;
    ~CLoginCommand() override;

    // Hands the keys and the stages (CSG, NSG, T) to the phase. The response keeps T only when
    // the phase let the stage move, and gets the TSIH only when that move is to the full
    // feature phase. A request naming the reserved stage 2 (as CSG, or as NSG with T) raises
    // CLoginExc InitiatorError.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CLoginRequestData m_Request;
};

}  // namespace iscsilib::target
