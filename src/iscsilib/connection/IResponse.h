// IResponse: something to send on a connection. The connection's response queue, on the
// connection's loop, first lets it take its StatSN and then asks for its PDUs in sending order.
#pragma once

#include <list>
#include <memory>

#include "iscsilib/connection/StatSnCounter.h"
#include "iscsilib/pdu/GenericPdu.h"

namespace iscsilib::target {

class IResponse {
public:
    virtual ~IResponse() = default;
    virtual void UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) = 0;
    virtual void GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) = 0;
};

}  // namespace iscsilib::target
