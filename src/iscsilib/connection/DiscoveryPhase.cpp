/*
 * Answers SendTargets from the target registry and refuses the rest of a session's work. A request
 * is resolved to registered targets, each is checked against its access list, and those that pass
 * are appended as a TargetName followed by its TargetAddress pairs. Login and SCSI calls throw.
 * Logout does not switch anything itself: it stores a successor, which the caller collects through
 * TryGetNextPhase.
 */
#include "iscsilib/connection/DiscoveryPhase.h"

#include "iscsilib/connection/ShutdownPhase.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"
#include "iscsilib/support/iscsilib_logging.h"

namespace iscsilib::target {

// sessionCtx and targets are dereferenced later without a test, so both must be non-null. A null
// groups is replaced by a default-constructed object, which lets AppendTarget use m_Groups
// unchecked.
CDiscoveryPhase::CDiscoveryPhase(std::shared_ptr<CSessionContext> sessionCtx,
                                 std::shared_ptr<CTargetsList> targets,
                                 const std::string& address,
                                 const std::string& initiatorName,
                                 const std::string& initiatorAddress,
                                 std::shared_ptr<const CTargetPortGroups> groups)
    : m_SessionCtx(std::move(sessionCtx)),
      m_Targets(std::move(targets)),
      m_Address(address),
      m_InitiatorName(initiatorName),
      m_InitiatorAddress(initiatorAddress),
      m_Groups(groups ? std::move(groups) : std::make_shared<const CTargetPortGroups>()) {}

CDiscoveryPhase::~CDiscoveryPhase() = default;

unsigned short CDiscoveryPhase::GetSessionId() {
    return m_SessionCtx->GetSessionId();
}

void CDiscoveryPhase::HandleLogin(const std::list<SPair>& /*request*/,
                                  std::list<SPair>& /*response*/,
                                  SLoginStage& /*stage*/) {
    throw exc::CRuntimeExc("Unexpected login command during discovery.");
}

// Until this runs, TryGetNextPhase returns null, which means stay in this phase.
void CDiscoveryPhase::HandleLogout() {
    m_NextPhase.reset(new CShutdownPhase(m_SessionCtx->GetSessionId()));
}

// Appends to response and leaves the pairs already in it alone. The comparison with "All" is
// exact, so "all" is looked up as a target name instead.
void CDiscoveryPhase::HandleSendTargets(const std::string& value, std::list<SPair>& response) {
    if (value == "All") {
        std::list<std::string> names;
        m_Targets->EnumTargetNames(names);
        for (const std::string& name : names) {
            // Names and targets come from separate registry calls, so a name that no longer
            // resolves is skipped.
            const auto target = m_Targets->FindTarget(name);
            if (target && IsAdmitted(*target)) {
                AppendTarget(name, response);
            }
        }
    } else if (const auto target = m_Targets->FindTarget(value)) {
        if (IsAdmitted(*target)) {
            AppendTarget(target->GetTargetName(), response);
        }
    }
}

// A refusal reaches only the log: with three targets and one refused, "All" yields two targets and
// no error for the initiator.
bool CDiscoveryPhase::IsAdmitted(const CIscsiTarget& target) const {
    if (target.GetAccessList().Allows(m_InitiatorName, m_InitiatorAddress)) {
        return true;
    }
    // Not a failure, but what an operator asks first when an initiator sees no targets.
    IscsiLog().info(util::str_format(
        "SendTargets of initiator [%1] from [%2]: target [%3] left out by its access list.",
        {m_InitiatorName, m_InitiatorAddress, target.GetTargetName()}));
    return false;
}

// The name must go first, because a TargetAddress belongs to the TargetName before it. Two targets
// with two portals each give six pairs: name, address, address, then the same for the second.
void CDiscoveryPhase::AppendTarget(const std::string& name, std::list<SPair>& response) const {
    response.push_back({"TargetName", name});
    // Every portal with its portal group tag (RFC 3720, section 12.8), the one of this
    // connection first: multipath initiators log in to each.
    for (const std::string& address : m_Groups->TargetAddresses(m_Address)) {
        response.push_back({"TargetAddress", address});
    }
}

void CDiscoveryPhase::HandleScsi(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                                 std::shared_ptr<cnt::array_t<char>> /*data*/,
                                 unsigned long /*lun*/,
                                 char& /*status*/,
                                 std::shared_ptr<cnt::array_t<char>>& /*dataIn*/,
                                 std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    throw exc::CRuntimeExc("Invalid command during discovery.");
}

bool CDiscoveryPhase::AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> /*cdb*/,
                                        unsigned long /*lun*/,
                                        std::uint64_t /*expectedLength*/,
                                        std::uint64_t& /*commandBytes*/,
                                        char& /*status*/,
                                        std::shared_ptr<cnt::array_t<char>>& /*sense*/) {
    throw exc::CRuntimeExc("Invalid command during discovery.");
}

std::shared_ptr<IPhase> CDiscoveryPhase::TryGetNextPhase() {
    return m_NextPhase;
}

}  // namespace iscsilib::target
