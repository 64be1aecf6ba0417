// CTextCommand: a Text Request, answered with a Text Response. Only the first "SendTargets"
// key is acted on, by the phase; every other key is ignored. Built by the command parser on
// the connection's loop; executed on the connection's loop.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/ProtocolCommand.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CTextCommand : public CProtocolCommand<
                         pdu::CTextPacket<pdu::STextResponseHeader, pdu::EOpCode::TextResponse>> {
public:
    explicit CTextCommand(const pdu::CTextRequestPacket& request);
    CTextCommand(const CTextCommand&) = delete;
    CTextCommand& operator=(const CTextCommand&) = delete;
    ~CTextCommand() override;

    // Without a "SendTargets" key the phase is not called and the answer has no text.
    void Execute(std::shared_ptr<IPhase> phase) override;

private:
    const pdu::CTextRequestPacket m_Request;
};

}  // namespace iscsilib::target
