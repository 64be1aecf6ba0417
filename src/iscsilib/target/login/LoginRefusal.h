// CLoginRefusal: the Login Response that refuses a connection's first Login Request before the
// connection belongs to a session (RFC 3720, section 10.13): the status class and detail of
// the refusal, the request's ISID, TSIH and task tag, and no keys. The receiving thread queues
// it on the connection, which then ends.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/LoginExc.h"
#include "iscsilib/pdu/Packets.h"
#include "iscsilib/target/session/IResponse.h"

namespace iscsilib::target {

class CLoginRefusal : public IResponse {
public:
    CLoginRefusal(const pdu::CLoginRequestData& request, CLoginExc::EStatus status);

    void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) override;
    void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) override;

private:
    pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse> m_Response;
};

}  // namespace iscsilib::target
