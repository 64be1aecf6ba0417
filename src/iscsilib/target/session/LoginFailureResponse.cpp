#include "iscsilib/target/session/LoginFailureResponse.h"

#include <cstring>

#include "iscsilib/pdu/Headers.h"
#include "iscsilib/pdu/Packets.h"

namespace iscsilib::target {

using CLoginResponsePacket = pdu::CPacket<pdu::SLoginResponseHeader, pdu::EOpCode::LoginResponse>;

CLoginFailureResponse::CLoginFailureResponse(CLoginExc::EStatus status,
                                             const std::shared_ptr<pdu::CGenericPdu>& request,
                                             std::shared_ptr<ICmdSnCounter> counter)
    : m_Pdu(pdu::CGenericPdu::CreateNew()), m_Counter(std::move(counter)) {
    const CLoginResponsePacket response(m_Pdu);
    pdu::SLoginResponseHeader& header = *response.GetHeader();
    header.StatusClass = static_cast<unsigned char>((status >> 8) & 0xff);
    header.StatusDetail = static_cast<unsigned char>(status & 0xff);
    header.InitiatorTaskTag = pdu::kReservedTag;
    if (!request) {
        return;
    }
    // Every request carries its Initiator Task Tag and CmdSN where a Login Request does. The
    // request is only read: wrapping it in a packet could stamp its opcode.
    const auto& login = *reinterpret_cast<const pdu::SLoginRequestHeader*>(request->GetBHS());
    header.InitiatorTaskTag = static_cast<unsigned int>(login.InitiatorTaskTag);
    m_RequestCmdSn = login.CmdSn;
    if (request->GetOpCode() == pdu::EOpCode::LoginRequest) {
        // T and NSG stay 0: the login ends in the stage it was in.
        header.Flags = static_cast<unsigned char>(login.Flags & pdu::kCsgMask);
        std::memcpy(header.Isid, login.Isid, sizeof(header.Isid));
    }
}

void CLoginFailureResponse::UpdateStatus(std::shared_ptr<CStatSnCounter> statSn) {
    const CLoginResponsePacket response(m_Pdu);
    response->StatSn = statSn->Get();
    statSn->Increment();
}

void CLoginFailureResponse::GetResponsePdus(std::list<std::shared_ptr<pdu::CGenericPdu>>& pdus) {
    const CLoginResponsePacket response(m_Pdu);
    unsigned int expCmdSn = m_RequestCmdSn;
    unsigned int maxCmdSn = m_RequestCmdSn;
    if (m_Counter) {
        m_Counter->Get(expCmdSn, maxCmdSn);
    }
    response->ExpCmdSn = expCmdSn;
    response->MaxCmdSn = maxCmdSn;
    pdus.push_back(m_Pdu);
}

}  // namespace iscsilib::target
