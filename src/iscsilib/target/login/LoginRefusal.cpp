#include "iscsilib/target/login/LoginRefusal.h"

#include <cstring>

namespace iscsilib::target {

CLoginRefusal::CLoginRefusal(const pdu::CLoginRequestData& request, CLoginExc::EStatus status)
    : m_Response(pdu::CGenericPdu::CreateNew()) {
    // T 0, the request's current stage and NSG 0: the login goes no further.
    m_Response->Flags = static_cast<unsigned char>(request->Flags & 0x0c);
    std::memcpy(m_Response->Isid, request->Isid, sizeof(m_Response->Isid));
    m_Response->Tsih = request->Tsih;
    m_Response->InitiatorTaskTag = request->InitiatorTaskTag;
    // No session: the command window is the request's CmdSN alone.
    m_Response->ExpCmdSn = request->CmdSn;
    m_Response->MaxCmdSn = request->CmdSn;
    m_Response->StatusClass = static_cast<unsigned char>(status >> 8);
    m_Response->StatusDetail = static_cast<unsigned char>(status & 0xff);
}

void CLoginRefusal::UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) {
    m_Response->StatSn = statSn->Get();
    statSn->Increment();
}

void CLoginRefusal::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    pdus.push_back(m_Response.GetPdu());
}

}  // namespace iscsilib::target
