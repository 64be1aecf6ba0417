// CLoginFailureResponse: the Login Response that refuses a request while its connection logs in
// (RFC 3720, section 10.13.5): the status class and detail of a CLoginExc, the request's
// Initiator Task Tag and, for a Login Request, its ISID and current stage; no keys. The
// connection closes after it. Built on the thread that caught the failure (the session thread,
// or the receiving thread before the connection has a session) and pushed into the
// connection's response queue.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/LoginExc.h"
#include "iscsilib/pdu/GenericPdu.h"
#include "iscsilib/target/session/ICmdSnCounter.h"
#include "iscsilib/target/session/IResponse.h"

namespace iscsilib::target {

class CLoginFailureResponse : public IResponse {
public:
    // request may be empty (a tag of 0xFFFFFFFF is answered then). counter gives ExpCmdSN and
    // MaxCmdSN when the PDUs are taken; without one (no session yet) both are the request's
    // CmdSN.
    CLoginFailureResponse(CLoginExc::EStatus status,
                          const std::shared_ptr<pdu::CGenericPdu>& request,
                          std::shared_ptr<ICmdSnCounter> counter);

    // StatSN = the counter's value, which advances.
    void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    const std::shared_ptr<pdu::CGenericPdu> m_Pdu;
    const std::shared_ptr<ICmdSnCounter> m_Counter;
    unsigned int m_RequestCmdSn = 0;
};

}  // namespace iscsilib::target
