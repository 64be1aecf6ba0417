// CNopCommand: a NOP-Out, answered with a NOP-In whatever the phase. Built by the command
// parser on the connection's loop; executed on the connection's loop.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/connection/SessionParameters.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CNopCommand
    : public CProtocolCommand<pdu::CPacket<pdu::SNopResponseHeader, pdu::EOpCode::NopIn>> {
public:
    // parameters give the initiator's MaxRecvDataSegmentLength; without them the default 8192
    // holds.
    CNopCommand(const pdu::CNopOutPacket& request, std::shared_ptr<CSessionParameters> parameters);
    CNopCommand(const CNopCommand&) = delete;
    CNopCommand& operator=(const CNopCommand&) = delete;
    ~CNopCommand() override;

    // The phase is not used. The ping data is echoed (RFC 3720, section 10.19), up to the
    // initiator's MaxRecvDataSegmentLength.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CNopOutPacket m_Request;
    const std::shared_ptr<CSessionParameters> m_Parameters;
};

}  // namespace iscsilib::target
