// CLoginRefusal: the Login Response that refuses a request while its connection logs in (RFC
// 3720, section 10.13.5): the status class and detail of the refusal, the request's task tag
// and, for a Login Request, its ISID, TSIH and current stage; no keys. The connection ends once
// it is sent. Queued by the connection's loop for a first Login Request refused before the
// connection belongs to a session, and by the execution contexts for a CLoginExc of the login
// phase.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/ICmdSnCounter.h"
#include "iscsilib/connection/IResponse.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

class CLoginRefusal : public IResponse {
public:
    // No session: the command window is the request's CmdSN alone.
    CLoginRefusal(const pdu::CLoginRequestData& request, CLoginExc::EStatus status);
    // request may be empty (the task tag is then 0xFFFFFFFF). counter gives ExpCmdSN and
    // MaxCmdSN when the PDUs are taken; without one both are the request's CmdSN.
    CLoginRefusal(const std::shared_ptr<pdu::CGenericPdu>& request,
                  CLoginExc::EStatus status,
                  std::shared_ptr<ICmdSnCounter> counter);

    void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> m_Response;
    const std::shared_ptr<ICmdSnCounter> m_Counter;
};

}  // namespace iscsilib::target
