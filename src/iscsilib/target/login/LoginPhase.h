// CLoginPhase: the phase of a connection until the initiator is granted the full feature phase.
// It answers each Login Request's keys with the target's fixed values, records the session
// type and the target name, and then offers the discovery or full-feature phase. Built on the
// receiving thread by CSession::CreateLoginPhase; used on the session thread.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "iscsilib/target/common/IPhase.h"
#include "iscsilib/target/common/SessionContext.h"
#include "iscsilib/target/server/IscsiServerCtx.h"

namespace iscsilib::target {

class CLoginPhase : public IPhase {
public:
    // targetAddress: the endpoint of the connection ("address:port", "[address]:port"), which
    // the following phases report to SendTargets.
    CLoginPhase(std::shared_ptr<CSessionContext> sessionCtx,
                std::shared_ptr<CIscsiServerCtx> serverCtx,
                const std::string& targetAddress = std::string());
    CLoginPhase(const CLoginPhase&) = delete;
    CLoginPhase& operator=(const CLoginPhase&) = delete;
    ~CLoginPhase() override;

    unsigned short GetSessionId() override;
    // Answers "TargetPortalGroupTag" first, then each known key in request order. With stage 3
    // it offers the next phase; raises CLoginExc MissingParameter without a session type and
    // "ISCSI target [%1] not found." for a normal session to an unknown target.
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     pdu::ELoginStageCode stage) override;
    // Each raises CLoginExc InvalidDuringLogin.
    void HandleLogout() override;
    void HandleSendTargets(const std::string& value, std::list<SPair>& response) override;
    void HandleScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                    std::shared_ptr<cnt::array_t<char>> data,
                    unsigned long lun,
                    char& status,
                    std::shared_ptr<cnt::array_t<char>>& dataIn,
                    std::shared_ptr<cnt::array_t<char>>& sense) override;
    bool AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> cdb,
                           unsigned long lun,
                           std::uint64_t expectedLength,
                           char& status,
                           std::shared_ptr<cnt::array_t<char>>& sense) override;
    std::shared_ptr<IPhase> TryGetNextPhase() override;

    // Appends the answer of every known key; acts on "SessionType" and "TargetName". Raises
    // CLoginExc SessionTypeNotSupported for a type other than "Normal" or "Discovery".
    void NegotiateParameters(const std::list<SPair>& request, std::list<SPair>& response);

private:
    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const std::string m_TargetAddress;
    ESessionType m_SessionType;  // from the session at construction, then as negotiated
    std::string m_TargetName;    // the last "TargetName" received
    std::shared_ptr<IPhase> m_NextPhase;
};

}  // namespace iscsilib::target
