// CTextCommand: a Text Request, answered with a Text Response. Only the first "SendTargets"
// key is acted on, by the phase; every other key is ignored. Built by the command parser on
// the receiving thread; executed on the session thread.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/common/CommandBase.h"

namespace iscsilib::target {

class CTextCommand : public CCommandBase {
public:
    explicit CTextCommand(const pdu::CTextRequestPacket& request);
    CTextCommand(const CTextCommand&) = delete;
    CTextCommand& operator=(const CTextCommand&) = delete;
    ~CTextCommand() override;

    // Without a "SendTargets" key the phase is not called and the answer has no text.
    void Execute(std::shared_ptr<IPhase> phase) override;
    void UpdateStatus(std::shared_ptr<CStatSnCounter> counter) override;
    void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const pdu::CTextRequestPacket m_Request;
    pdu::CTextPacket<pdu::STextResponseHeader, pdu::EOpCode::TextResponse> m_Response;
};

}  // namespace iscsilib::target
