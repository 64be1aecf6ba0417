// CReadyToTransferResponse: one R2T PDU (RFC 3720, section 10.8) asking the initiator for a
// range of a write's data. Built by a Data-Out task on the connection's loop and pushed into the
// connection's response queue. It reports the connection's StatSN without consuming it.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/IResponse.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/pdu/Headers.h"

namespace iscsilib::target {

class CReadyToTransferResponse : public IResponse {
public:
    CReadyToTransferResponse(unsigned int r2tSn,
                             unsigned int bufferOffset,
                             unsigned int desiredLength,
                             unsigned int initiatorTaskTag,
                             unsigned int targetTransferTag);

    // StatSN = the counter's current value; the counter is not incremented.
    void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;
    virtual void UpdateSNs(unsigned int expCmdSn, unsigned int maxCmdSn);

private:
    std::shared_ptr<pdu::CGenericPdu> m_Pdu;
    pdu::SReadyToTransferHeader* m_Header;  // overlaid on m_Pdu's BHS
};

}  // namespace iscsilib::target
