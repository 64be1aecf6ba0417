// CNopInPing: a NOP-In the target sends on its own to learn whether the initiator of an idle
// connection is still there (RFC 3720, section 10.19): its Target Transfer Tag is set, so the
// initiator must answer with a NOP-Out; its Initiator Task Tag is 0xffffffff; it carries the
// next StatSN without taking it. The server builds it for an idle full-feature connection; it
// runs on the connection's loop as an immediate command, in order with the connection's answers.
#pragma once

#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CNopInPing
    : public CProtocolCommand<pdu::CPacket<pdu::SNopResponseHeader, pdu::EOpCode::NopIn>> {
public:
    // targetTransferTag: anything but 0xffffffff.
    explicit CNopInPing(unsigned int targetTransferTag);
    CNopInPing(const CNopInPing&) = delete;
    CNopInPing& operator=(const CNopInPing&) = delete;
    ~CNopInPing() override;

    void Execute(std::shared_ptr<IPhase> phase) override;
    // StatSN is the next one; it is not advanced, since the PDU answers nothing.
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;

private:
    const unsigned int m_TargetTransferTag;
};

}  // namespace iscsilib::target
