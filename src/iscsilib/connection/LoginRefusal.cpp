#include "iscsilib/connection/LoginRefusal.h"

#include <cstring>

namespace iscsilib::target {

CLoginRefusal::CLoginRefusal(const pdu::CLoginRequestData& request, CLoginExc::EStatus status)
    : CLoginRefusal(request.GetPdu(), status, nullptr) {}

CLoginRefusal::CLoginRefusal(const std::shared_ptr<pdu::CGenericPdu>& request,
                             CLoginExc::EStatus status,
                             std::shared_ptr<ICmdSnCounter> counter)
    : m_Response(pdu::CGenericPdu::CreateNew()), m_Counter(std::move(counter)) {
    m_Response->StatusClass = static_cast<unsigned char>(status >> 8);
    m_Response->StatusDetail = static_cast<unsigned char>(status & 0xff);
    m_Response->InitiatorTaskTag = pdu::kReservedTag;
    if (!request) {
        return;
    }
    // Every request carries its task tag and CmdSN where a Login Request does. The request is
    // only read: wrapping it in a packet could stamp its opcode.
    const auto& login = *reinterpret_cast<const pdu::SLoginRequestHeader*>(request->GetBHS());
    m_Response->InitiatorTaskTag = static_cast<unsigned int>(login.InitiatorTaskTag);
    m_Response->ExpCmdSn = static_cast<unsigned int>(login.CmdSn);
    m_Response->MaxCmdSn = static_cast<unsigned int>(login.CmdSn);
    if (request->GetOpCode() == pdu::EOpCode::LoginRequest) {
        // T 0, the request's current stage and NSG 0: the login goes no further.
        m_Response->Flags = static_cast<unsigned char>(login.Flags & pdu::kCsgMask);
        std::memcpy(m_Response->Isid, login.Isid, sizeof(m_Response->Isid));
        m_Response->Tsih = static_cast<unsigned short>(login.Tsih);
    }
}

void CLoginRefusal::UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) {
    m_Response->StatSn = statSn->Get();
    statSn->Increment();
}

void CLoginRefusal::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    if (m_Counter) {
        unsigned int expCmdSn = 0;
        unsigned int maxCmdSn = 0;
        m_Counter->Get(expCmdSn, maxCmdSn);
        m_Response->ExpCmdSn = expCmdSn;
        m_Response->MaxCmdSn = maxCmdSn;
    }
    pdus.push_back(m_Response.GetPdu());
}

}  // namespace iscsilib::target
