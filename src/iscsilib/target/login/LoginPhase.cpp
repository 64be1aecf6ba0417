/*
 * Carries a connection from its first login keys to the phase that follows. Each request's keys
 * are negotiated first, which may set the session type and target name; a request for the full
 * feature stage then uses both to build the next phase. That phase is only stored here, and the
 * caller fetches it through TryGetNextPhase. Requests other than logins end in an exception.
 */
#include "iscsilib/target/login/LoginPhase.h"

#include "iscsilib/LoginExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"
#include "iscsilib/target/login/DiscoveryPhase.h"
#include "iscsilib/target/login/FullFeaturePhase.h"

namespace iscsilib::target {

// The type is read through the member because the parameter has been moved from by then. This
// relies on m_SessionCtx being declared before m_SessionType, since members are initialized in
// declaration order.
CLoginPhase::CLoginPhase(std::shared_ptr<CSessionContext> sessionCtx,
                         std::shared_ptr<CIscsiServerCtx> serverCtx,
                         const std::string& targetAddress)
    : m_SessionCtx(std::move(sessionCtx)),
      m_ServerCtx(std::move(serverCtx)),
      m_TargetAddress(targetAddress),
      m_SessionType(m_SessionCtx->GetType()) {}

CLoginPhase::~CLoginPhase() = default;

unsigned short CLoginPhase::GetSessionId() {
    return m_SessionCtx->GetSessionId();
}

void CLoginPhase::HandleLogin(const std::list<SPair>& request,
                              std::list<SPair>& response,
                              pdu::ELoginStageCode stage) {
    // The only portal group of this target (RFC 3720, section 12.9).
    response.push_back({"TargetPortalGroupTag", "1"});
    // Runs before the stage is checked, because the request that asks for stage 3 may itself carry
    // the SessionType and TargetName needed below. An exception here leaves m_NextPhase as it was.
    NegotiateParameters(request, response);
    if (stage != pdu::ELoginStageCode::FullFeaturePhase) {
        return;
    }
    IscsiLog().info("Switching session to full feature phase.");
    // A normal session is bound to the one target it named, while a discovery session gets the
    // whole target list. In both cases the next phase shares this session's context.
    switch (m_SessionType) {
        case ESessionType::Normal: {
            auto target = m_ServerCtx->GetTargetsList()->GetTarget(m_TargetName);
            m_NextPhase.reset(
                new CFullFeaturePhase(m_SessionCtx, std::move(target), m_TargetAddress));
            break;
        }
        case ESessionType::Discovery:
            m_NextPhase.reset(
                new CDiscoveryPhase(m_SessionCtx, m_ServerCtx->GetTargetsList(), m_TargetAddress));
            break;
        // No type came with this or an earlier request, nor from the session context, so there is
        // nothing to choose a phase by.
        case ESessionType::NotSet:
            throw CLoginExc(CLoginExc::MissingParameter);
    }
}

// SessionType and TargetName are consumed here and add nothing to the response. If either is
// repeated, the last value wins.
void CLoginPhase::NegotiateParameters(const std::list<SPair>& request, std::list<SPair>& response) {
    const auto parameters = m_SessionCtx->GetSessionParameters();
    for (const SPair& pair : request) {
        if (pair.Key == "SessionType") {
            IscsiLog().info(util::str_format("Requested session type: [%1].", {pair.Value}));
            ESessionType type;
            if (pair.Value == "Normal") {
                type = ESessionType::Normal;
            } else if (pair.Value == "Discovery") {
                type = ESessionType::Discovery;
            } else {
                throw CLoginExc("Unexpected session type.", CLoginExc::SessionTypeNotSupported);
            }
            // Kept in the session context too, so that a login phase built later on the same
            // context starts with this type.
            m_SessionType = type;
            m_SessionCtx->SetType(type);
        } else if (pair.Key == "TargetName") {
            IscsiLog().info(
                util::str_format("Requested connection to target: [%1].", {pair.Value}));
            m_TargetName = pair.Value;
        } else {
            // Works on a copy because the call replaces the offer with the answer, while the
            // request list is const.
            std::string answer = pair.Value;
            if (parameters->TryNegotiateParameter(pair.Key, answer)) {
                response.push_back({pair.Key, answer});
            }
        }
    }
}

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
                                    char& /*status*/,
                                    std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    throw CLoginExc(CLoginExc::InvalidDuringLogin);
}

// Null until HandleLogin has built a phase. Reading it does not clear it, so later calls return
// the same object.
std::shared_ptr<IPhase> CLoginPhase::TryGetNextPhase() {
    return m_NextPhase;
}

}  // namespace iscsilib::target
