/*
 * Takes a connection from its first Login Request to the full feature or discovery phase.
 * HandleLogin runs per request: CheckStages tests the stage fields, then HandleRequest negotiates
 * the plain keys, checks the named target and hands the security keys to CHAP. When a request
 * moves to the full feature phase and its T bit survives, the credentials are checked again,
 * m_OnGranted is called and the successor is stored for TryGetNextPhase. Names, session type,
 * stage and CHAP state carry over between requests, so one object must serve the whole login.
 * Refusals leave as CLoginExc.
 */
#include "iscsilib/connection/LoginPhase.h"

#include <algorithm>

#include "iscsilib/LoginExc.h"
#include "iscsilib/connection/DiscoveryPhase.h"
#include "iscsilib/connection/FullFeaturePhase.h"
#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

namespace {

// Compares all four fields, so a change of either user name or either secret counts as different
// credentials. It ties a finished CHAP exchange to the settings it was run with.
bool SameCredentials(const SChapSettings& a, const SChapSettings& b) {
    return a.initiatorUser == b.initiatorUser && a.initiatorSecret == b.initiatorSecret &&
           a.targetUser == b.targetUser && a.targetSecret == b.targetSecret;
}

}  // namespace

// The session type is read through the member because the parameter has already been moved from;
// this needs m_SessionCtx to be declared before m_SessionType in the class. A type already known
// to the session thus holds without a SessionType key.
CLoginPhase::CLoginPhase(std::shared_ptr<CSessionContext> sessionCtx,
                         std::shared_ptr<CIscsiServerCtx> serverCtx,
                         const std::string& targetAddress,
                         const std::string& peerAddress,
                         granted_t onGranted)
    : m_SessionCtx(std::move(sessionCtx)),
      m_ServerCtx(std::move(serverCtx)),
      m_TargetAddress(targetAddress),
      m_PeerAddress(peerAddress),
      m_OnGranted(std::move(onGranted)),
      m_SessionType(m_SessionCtx->GetType()) {}

CLoginPhase::~CLoginPhase() = default;

unsigned short CLoginPhase::GetSessionId() {
    return m_SessionCtx->GetSessionId();
}

void CLoginPhase::HandleLogin(const std::list<SPair>& request,
                              std::list<SPair>& response,
                              SLoginStage& stage) {
    // Counted before any check, so the first request is number 1 in CheckStages, HandleRequest and
    // KeepName.
    ++m_Requests;
    try {
        CheckStages(stage);
        HandleRequest(request, response, stage);
    } catch (const CLoginExc& e) {
        // Only CLoginExc is counted and logged here; other exceptions pass straight through. Both
        // kinds reach the caller, so CLoginCommand::Execute stops before it fills in the response
        // header.
        m_ServerCtx->CountLoginRefused(e.GetRawStatus());
        if (e.GetStatus() == CLoginExc::AuthenticationFailure) {
            // Counted per address: the next CHAP response from there waits longer, and the
            // failures are logged once per burst.
            m_ServerCtx->GetLoginThrottle().Failed(
                m_PeerAddress, "[" + m_PeerAddress + "]" + m_SessionCtx->Describe(),
                exc::DescribeExc(e));
        } else {
            // One sentence, the reason first: who, to which target, why. The trace's first
            // line is the most precise reason there is.
            const auto& trace = e.GetTrace();
            const std::string why = trace.empty() ? std::string(e.what()) : trace.front();
            const std::string target = m_SessionType == ESessionType::Discovery ? "discovery"
                                       : m_TargetName.empty()                   ? "no target"
                                                              : "target [" + m_TargetName + "]";
            IscsiLog().warn(util::str_format(
                "Login refused (%1): initiator [%2] from [%3] to %4: %5",
                {e.what(), m_InitiatorName.empty() ? std::string("?") : m_InitiatorName,
                 m_PeerAddress, target, why}));
        }
        throw;
    }
    // Runs only after the whole request has succeeded, and looks at T as HandleSecurity left it.
    // If a request with CSG 0, NSG 1 and T has its T withheld, m_Stage stays 0 and the next
    // request must again carry CSG 0; otherwise m_Stage becomes 1.
    if (stage.transit) {
        m_Stage = stage.next;
    }
}

void CLoginPhase::CheckStages(const SLoginStage& stage) {
    using pdu::ELoginStageCode;
    const auto number = [](ELoginStageCode code) {
        return util::str(static_cast<unsigned int>(code));
    };
    // RFC 3720, sections 5.3 and 10.12.3: a login starts in the security or the operational
    // stage, each request is in the stage the login has reached, and T moves only forward.
    if (stage.current == ELoginStageCode::FullFeaturePhase) {
        throw CLoginExc("A Login Request cannot be in the full feature phase.",
                        CLoginExc::InitiatorError);
    }
    // The first request chooses the starting stage, 0 or 1. Once the login has moved to stage 3,
    // no further request can pass: CSG 3 is refused above, and any other stage differs from
    // m_Stage here.
    if (m_Requests == 1) {
        m_Stage = stage.current;
    } else if (stage.current != m_Stage) {
        throw CLoginExc(util::str_format("Login Request in stage [%1] while the login is in [%2].",
                                         {number(stage.current), number(m_Stage)}),
                        CLoginExc::InitiatorError);
    }
    // NSG counts only when T is set. From stage 1, NSG 3 passes, while NSG 1 or 0 is refused
    // because it does not lie ahead; from stage 0, a jump straight to 3 is allowed here and left
    // to the CHAP checks.
    if (stage.transit &&
        static_cast<unsigned int>(stage.next) <= static_cast<unsigned int>(stage.current)) {
        throw CLoginExc(util::str_format("Login Request moving from stage [%1] to stage [%2].",
                                         {number(stage.current), number(stage.next)}),
                        CLoginExc::InitiatorError);
    }
}

void CLoginPhase::HandleRequest(const std::list<SPair>& request,
                                std::list<SPair>& response,
                                SLoginStage& stage) {
    if (m_Requests == 1) {
        // RFC 3720, section 12.6: the first Login Request of every connection names the
        // initiator; sessions are known by that name, so it must be a valid one.
        const auto name = std::find_if(request.begin(), request.end(), [](const SPair& pair) {
            return pair.Key == "InitiatorName";
        });
        if (name == request.end()) {
            throw CLoginExc("The first Login Request has no InitiatorName.",
                            CLoginExc::MissingParameter);
        }
        if (!CIscsiName::IsValid(name->Value)) {
            throw CLoginExc(util::str_format("Invalid InitiatorName [%1].", {name->Value}),
                            CLoginExc::MissingParameter);
        }
    }
    // The portal group of the portal this connection came through (RFC 3720, section 12.9).
    const std::uint16_t portalGroupTag = m_ServerCtx->GetPortGroups()->FindTag(m_TargetAddress);
    m_SessionCtx->SetPortalGroupTag(portalGroupTag);
    response.push_back({"TargetPortalGroupTag", std::to_string(portalGroupTag)});
    // The security keys are answered last: which credentials apply depends on the session
    // type and the target name, wherever the request puts them.
    std::list<SPair> security;
    // Splitting keeps the order of the keys within each list. The plain keys must be handled first
    // because they set m_SessionType and m_TargetName, from which RequiredChap picks the
    // credentials.
    std::list<SPair> others;
    for (const SPair& pair : request) {
        (CChapAuthenticator::IsSecurityKey(pair.Key) ? security : others).push_back(pair);
    }
    NegotiateParameters(others, response);
    // A normal session learns at once whether its target exists (RFC 3720, section 10.13.5),
    // before it negotiates or authenticates anything more.
    if (m_SessionType == ESessionType::Normal && !m_TargetName.empty()) {
        // FindNamedTarget throws rather than return an empty pointer, so the result can be
        // dereferenced; the temporary keeps the target alive until Authorize returns.
        Authorize(*FindNamedTarget());
    }
    HandleSecurity(security, response, stage);
    // This must follow HandleSecurity, which may have cleared T. A request with NSG 3 whose CHAP
    // exchange is still under way ends here, and the login continues with the next request.
    if (stage.next != pdu::ELoginStageCode::FullFeaturePhase || !stage.transit) {
        return;
    }
    switch (m_SessionType) {
        case ESessionType::Normal: {
            if (m_TargetName.empty()) {
                throw CLoginExc("A normal session needs a TargetName.",
                                CLoginExc::MissingParameter);
            }
            // The target is looked up and authorized afresh, since it may have been removed, or
            // its access list or credentials changed, since an earlier check. Using the current
            // GetChap means that CHAP completed with older credentials does not count.
            auto target = FindNamedTarget();
            Authorize(*target);
            RequireAuthenticated(target->GetChap());
            // The callback runs after the last check that can refuse the login and before the
            // successor exists. If it throws, m_NextPhase stays empty and the stage does not
            // advance.
            if (m_OnGranted) {
                m_OnGranted();
            }
            IscsiLog().info("Login from [" + m_PeerAddress + "]" + m_SessionCtx->Describe() +
                            " to the full feature phase.");
            m_NextPhase.reset(new CFullFeaturePhase(m_SessionCtx, std::move(target),
                                                    m_TargetAddress, m_ServerCtx->GetPortGroups()));
            break;
        }
        case ESessionType::Discovery:
            // Discovery has no target to look up or access list to consult at this point, so the
            // server-wide discovery credentials are the only condition.
            RequireAuthenticated(m_ServerCtx->GetDiscoveryChap());
            if (m_OnGranted) {
                m_OnGranted();
            }
            IscsiLog().info("Login from [" + m_PeerAddress + "]" + m_SessionCtx->Describe() +
                            " to a discovery session.");
            m_NextPhase.reset(new CDiscoveryPhase(m_SessionCtx, m_ServerCtx->GetTargetsList(),
                                                  m_TargetAddress, m_InitiatorName, m_PeerAddress,
                                                  m_ServerCtx->GetPortGroups()));
            break;
        // Reached when neither the session context nor a SessionType key has given the type by the
        // time the login wants to finish.
        case ESessionType::NotSet:
            throw CLoginExc(CLoginExc::MissingParameter);
    }
}

// Handles keys in the order sent. Session type and names are stored in this phase and in the
// session context; the rest goes to the session's parameters. The value is passed in a copy that
// negotiation may rewrite, and a key is answered only when TryNegotiateParameter returns true.
// SessionType and TargetName get no answer.
void CLoginPhase::NegotiateParameters(const std::list<SPair>& request, std::list<SPair>& response) {
    const auto parameters = m_SessionCtx->GetSessionParameters();
    for (const SPair& pair : request) {
        if (pair.Key == "SessionType") {
            ESessionType type;
            if (pair.Value == "Normal") {
                type = ESessionType::Normal;
            } else if (pair.Value == "Discovery") {
                type = ESessionType::Discovery;
            } else {
                throw CLoginExc("Unexpected session type.", CLoginExc::SessionTypeNotSupported);
            }
            m_SessionType = type;
            m_SessionCtx->SetType(type);
        } else if (pair.Key == "InitiatorName") {
            // The context receives the kept name rather than the one just sent, so a repeat that
            // CIscsiName::Equal accepts does not alter the name recorded at the first request.
            KeepName(pair, m_InitiatorName);
            m_SessionCtx->SetInitiatorName(m_InitiatorName);
            std::string answer = pair.Value;
            if (parameters->TryNegotiateParameter(pair.Key, answer)) {
                response.push_back({pair.Key, answer});
            }
        } else if (pair.Key == "TargetName") {
            KeepName(pair, m_TargetName);
            m_SessionCtx->SetTargetName(m_TargetName);
        } else {
            std::string answer = pair.Value;
            if (parameters->TryNegotiateParameter(pair.Key, answer)) {
                response.push_back({pair.Key, answer});
            }
        }
    }
}

void CLoginPhase::KeepName(const SPair& pair, std::string& kept) {
    // The session is known by the names of the first request (its reinstatement matches
    // them), so the login may not go on under others.
    if (m_Requests <= 1) {
        kept = pair.Value;
    } else if (!CIscsiName::Equal(kept, pair.Value)) {
        throw CLoginExc(
            util::str_format("[%1] differs from the first Login Request's.", {pair.Key}),
            CLoginExc::InitiatorError);
    }
}

std::shared_ptr<CIscsiTarget> CLoginPhase::FindNamedTarget() const {
    std::shared_ptr<CIscsiTarget> target = m_ServerCtx->GetTargetsList()->FindTarget(m_TargetName);
    if (!target) {
        throw CLoginExc(util::str_format("ISCSI target [%1] not found.", {m_TargetName}),
                        CLoginExc::NotFound);
    }
    return target;
}

// Returns the credentials in force now, not those CHAP began with; HandleSecurity and
// RequireAuthenticated compare the two. An unknown target or an unset session type yields default
// settings, and the move to the full feature phase refuses both.
SChapSettings CLoginPhase::RequiredChap() const {
    switch (m_SessionType) {
        case ESessionType::Normal: {
            // No target named yet: nothing to check now; the move to the full feature phase
            // needs a target, and checks its credentials then.
            const auto target = m_ServerCtx->GetTargetsList()->FindTarget(m_TargetName);
            return target ? target->GetChap() : SChapSettings{};
        }
        case ESessionType::Discovery:
            return m_ServerCtx->GetDiscoveryChap();
        case ESessionType::NotSet:
            break;
    }
    return {};
}

// Must run after the plain keys of the same request, and may clear stage.transit, which
// HandleRequest and HandleLogin read afterwards.
void CLoginPhase::HandleSecurity(const std::list<SPair>& security,
                                 std::list<SPair>& response,
                                 SLoginStage& stage) {
    const SChapSettings chap = RequiredChap();
    // Without CHAP the security keys are negotiated like ordinary parameters, in whatever stage
    // they arrive.
    if (!chap.IsEnabled()) {
        NegotiateParameters(security, response);
        return;
    }
    if (stage.current != pdu::ELoginStageCode::SecurityNegotiation) {
        // Security keys after the security stage are ignored (RFC 3720, section 5.3.2), but
        // the stage cannot be skipped.
        RequireAuthenticated(chap);
        return;
    }
    // The authenticator is created once and kept, because a CHAP exchange spans several requests.
    // Its settings are remembered beside it: if the host changes the credentials, or the initiator
    // switches the session type to one with other credentials, the exchange cannot be finished
    // under the new ones.
    if (!m_Chap) {
        m_Chap = std::make_unique<CChapAuthenticator>(chap, chap::RandomBytes,
                                                      m_ServerCtx->GetChapChallenges());
        m_ChapSettings = chap;
    } else if (!SameCredentials(m_ChapSettings, chap)) {
        throw CLoginExc("Target changed during CHAP.", CLoginExc::AuthenticationFailure);
    }
    const bool progressed = m_Chap->HandleRequest(security, response);
    // T together with an unfinished exchange has two outcomes. If this request moved CHAP forward,
    // T is withheld and the login stays in the security stage for the next step; if it did not,
    // the initiator is trying to leave without authenticating and is refused. Once CHAP is done, T
    // stands.
    if (stage.transit && !m_Chap->IsDone()) {
        if (!progressed) {
            throw CLoginExc("Leaving the security stage before CHAP has succeeded.",
                            CLoginExc::AuthenticationFailure);
        }
        stage.transit = false;
    }
}

// Needs m_InitiatorName and m_TargetName, so it runs after NegotiateParameters. The access list is
// given both the initiator's name and its address.
void CLoginPhase::Authorize(const CIscsiTarget& target) const {
    if (!target.GetAccessList().Allows(m_InitiatorName, m_PeerAddress)) {
        // Logged once, with the initiator's address, as the connection ends.
        throw CLoginExc(util::str_format("Initiator [%1] may not log in to [%2].",
                                         {m_InitiatorName, m_TargetName}),
                        CLoginExc::AuthorizationFailure);
    }
}

// Passes when CHAP is disabled, or when it has finished with exactly these credentials. An
// initiator that starts in stage 1 never gets an authenticator, so m_Chap is empty and the login
// fails here if CHAP is enabled.
void CLoginPhase::RequireAuthenticated(const SChapSettings& chap) const {
    if (!chap.IsEnabled()) {
        return;
    }
    if (!m_Chap || !m_Chap->IsDone() || !SameCredentials(m_ChapSettings, chap)) {
        throw CLoginExc("CHAP is required and has not succeeded.",
                        CLoginExc::AuthenticationFailure);
    }
}

// Until the successor phase takes over, logout, SendTargets and SCSI requests are refused by
// exception, with their output arguments left untouched.
void CLoginPhase::HandleLogout() {
    throw CLoginExc(CLoginExc::InvalidDuringLogin);
}

void CLoginPhase::HandleSendTargets(const std::string& /*value*/, std::list<SPair>& /*response*/) {
    throw CLoginExc(CLoginExc::InvalidDuringLogin);
}

void CLoginPhase::HandleScsi(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                             std::shared_ptr<cnt::array_t<char>> /*data*/,
                             unsigned long /*lun*/,
                             char& /*status*/,
                             std::shared_ptr<cnt::array_t<char>>& /*dataIn*/,
                             std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    throw CLoginExc(CLoginExc::InvalidDuringLogin);
}

bool CLoginPhase::AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                                    unsigned long /*lun*/,
                                    std::uint64_t /*expectedLength*/,
                                    std::uint64_t& /*commandBytes*/,
                                    char& /*status*/,
                                    std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    throw CLoginExc(CLoginExc::InvalidDuringLogin);
}

// Empty until a request has passed every check for the full feature phase. This object does not
// switch phases itself; the caller must ask after HandleLogin and install the result.
std::shared_ptr<IPhase> CLoginPhase::TryGetNextPhase() {
    return m_NextPhase;
}

}  // namespace iscsilib::target
