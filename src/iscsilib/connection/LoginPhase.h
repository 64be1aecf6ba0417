// CLoginPhase: the phase of a connection until the initiator is granted the full feature phase.
// It negotiates each Login Request's keys through the session parameters, records the session
// type, the target name and the initiator's name, admits the initiator by the target's access
// list, runs CHAP in the security stage when the target (or discovery) has credentials, and
// then offers the discovery or full-feature phase. Built on the connection's loop by
// CSession::CreateLoginPhase; used on the connection's loop.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <string>

#include "iscsilib/auth/ChapAuthenticator.h"
#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/IscsiServerCtx.h"
#include "iscsilib/connection/SessionContext.h"

namespace iscsilib::target {

class CLoginPhase : public IPhase {
public:
    // Runs when the login has passed every check and is about to be granted the full feature
    // (or discovery) phase, on the thread that runs the login; what it raises refuses the
    // login. The sessions container ends a reinstated session or connection here, so that no
    // login that fails disturbs the one it names.
    using granted_t = std::function<void()>;

    // targetAddress: the endpoint of the connection ("address:port", "[address]:port"), which
    // the following phases report to SendTargets.
    CLoginPhase(std::shared_ptr<CSessionContext> sessionCtx,
                std::shared_ptr<CIscsiServerCtx> serverCtx,
                const std::string& targetAddress = std::string(),
                const std::string& peerAddress = std::string(),
                granted_t onGranted = nullptr);
    CLoginPhase(const CLoginPhase&) = delete;
    CLoginPhase& operator=(const CLoginPhase&) = delete;
    ~CLoginPhase() override;

    unsigned short GetSessionId() override;
    // Answers "TargetPortalGroupTag" first, then each key in request order, then the security
    // keys. With T and stage 3 it offers the next phase. Raises CLoginExc InitiatorError for
    // stages out of order (the first request in a stage other than 0 or 1, a request in
    // another stage than the login is in, the full feature phase as the current stage, a
    // transit that does not go forward) and for a TargetName or InitiatorName that differs from
    // the first request's; MissingParameter for a first request without a valid InitiatorName
    // (an iqn., eui. or naa. name). It raises NotFound as soon as a
    // normal session names a target that is not registered, MissingParameter for stage 3
    // without a session type or, in a normal session, without a target name,
    // AuthorizationFailure for an initiator the target's access list refuses, and
    // AuthenticationFailure when CHAP is required and fails, is not offered, or the initiator
    // tries to leave the security stage before it is done; while CHAP is in progress, the
    // transition is withheld.
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     SLoginStage& stage) override;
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
                           std::uint64_t& commandBytes,
                           char& status,
                           std::shared_ptr<cnt::array_t<char>>& sense) override;
    // Refuses SCSI commands at once.
    bool StartScsi(std::shared_ptr<cnt::array_t<char>>,
                   std::shared_ptr<cnt::array_t<char>>,
                   unsigned long,
                   ScsiDone,
                   ScsiResume) override {
        return false;
    }
    bool MayBlock(unsigned long) override { return false; }
    std::shared_ptr<IPhase> TryGetNextPhase() override;

    // Appends the session parameters' answer to every key but the declarations; acts on
    // "SessionType" and "TargetName" and records "InitiatorName". Raises CLoginExc
    // SessionTypeNotSupported for a type other than "Normal" or "Discovery".
    void NegotiateParameters(const std::list<SPair>& request, std::list<SPair>& response);

private:
    // The registered target of m_TargetName; raises CLoginExc NotFound.
    std::shared_ptr<CIscsiTarget> FindNamedTarget() const;
    // The credentials that apply to the session type and target named so far.
    SChapSettings RequiredChap() const;
    void HandleSecurity(const std::list<SPair>& security,
                        std::list<SPair>& response,
                        SLoginStage& stage);
    // Raises CLoginExc AuthorizationFailure when the target's list refuses the initiator.
    void Authorize(const CIscsiTarget& target) const;
    // Raises CLoginExc AuthenticationFailure unless CHAP with exactly these credentials has
    // succeeded on this connection.
    void RequireAuthenticated(const SChapSettings& chap) const;
    // The stage checks of HandleLogin; records the stage of the first request.
    void CheckStages(const SLoginStage& stage);
    void HandleRequest(const std::list<SPair>& request,
                       std::list<SPair>& response,
                       SLoginStage& stage);
    // Records a name key's value from the first request; raises for a later different one.
    void KeepName(const SPair& pair, std::string& kept);

    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CIscsiServerCtx> m_ServerCtx;
    const std::string m_TargetAddress;
    const std::string m_PeerAddress;  // the initiator's endpoint, which access lists check
    const granted_t m_OnGranted;
    ESessionType m_SessionType;   // from the session at construction, then as negotiated
    std::string m_TargetName;     // the first request's "TargetName"
    std::string m_InitiatorName;  // the first request's "InitiatorName"
    unsigned int m_Requests = 0;  // Login Requests handled, this one included
    pdu::ELoginStageCode m_Stage = pdu::ELoginStageCode::SecurityNegotiation;  // current stage
    // The CHAP exchange of this connection and the credentials it checks; empty until a
    // request in the security stage needs it.
    std::unique_ptr<CChapAuthenticator> m_Chap;
    SChapSettings m_ChapSettings;
    std::shared_ptr<IPhase> m_NextPhase;
};

}  // namespace iscsilib::target
