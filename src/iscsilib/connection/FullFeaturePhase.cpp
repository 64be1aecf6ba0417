/*
 * Ties a logged-in session to one target. The constructor builds the session's nexus and attaches
 * it to the device, and the calls that run or check a SCSI command pass that same nexus along.
 * HandleScsi hands back its result through reference parameters, StartScsi through a callback, and
 * AcceptScsiDataOut only judges a transfer. Logout stores a successor for TryGetNextPhase to
 * return.
 */
#include "iscsilib/connection/FullFeaturePhase.h"

#include <optional>

#include "iscsilib/connection/ShutdownPhase.h"
#include "iscsilib/pdu/IscsiName.h"
#include "iscsilib/support/RuntimeExc.h"
#include "iscsilib/support/Util.h"

namespace iscsilib::target {

// Members are initialised in the order the class declares them, so m_Nexus and m_Device must stay
// declared after the context, target and groups they read. They use the members because the
// parameters have been moved from by then. sessionCtx and target must be non-null, as both are
// dereferenced here.
CFullFeaturePhase::CFullFeaturePhase(std::shared_ptr<CSessionContext> sessionCtx,
                                     std::shared_ptr<CIscsiTarget> target,
                                     const std::string& address,
                                     std::shared_ptr<const CTargetPortGroups> groups)
    : m_SessionCtx(std::move(sessionCtx)),
      m_Target(std::move(target)),
      m_Address(address),
      m_Groups(groups ? std::move(groups) : std::make_shared<const CTargetPortGroups>()),
      m_Nexus(SItNexus::Make(m_SessionCtx->GetInitiatorName(),
                             m_SessionCtx->GetIsid(),
                             m_Target->GetTargetName(),
                             m_SessionCtx->GetPortalGroupTag())),
      m_Device(m_Target, m_SessionCtx, m_Groups) {
    // Done in the constructor, so no command can pass through this phase before its nexus is
    // attached.
    m_Device.Attach(m_Nexus);
}

CFullFeaturePhase::~CFullFeaturePhase() = default;

unsigned short CFullFeaturePhase::GetSessionId() {
    return m_SessionCtx->GetSessionId();
}

void CFullFeaturePhase::HandleLogin(const std::list<SPair>& /*request*/,
                                    std::list<SPair>& /*response*/,
                                    SLoginStage& /*stage*/) {
    throw exc::CRuntimeExc("Unexpected login command during full-feature phase.");
}

void CFullFeaturePhase::HandleLogout() {
    // The successor is given only the session id, not the target or the device.
    m_NextPhase.reset(new CShutdownPhase(m_SessionCtx->GetSessionId()));
}

// "All" has no special case here: it is compared as a name like any other value, and a mismatch
// leaves response unchanged.
void CFullFeaturePhase::HandleSendTargets(const std::string& value, std::list<SPair>& response) {
    const std::string& name = m_Target->GetTargetName();
    if (CIscsiName::Equal(value, name)) {
        response.push_back({"TargetName", name});
        for (const std::string& address : m_Groups->TargetAddresses(m_Address)) {
            response.push_back({"TargetAddress", address});
        }
    }
}

// Returns once the device has finished the command. dataIn and sense are overwritten even when the
// response carries none, so earlier contents do not survive. A CHECK CONDITION, 0x02, arrives in
// status as the char 2.
void CFullFeaturePhase::HandleScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                                   std::shared_ptr<cnt::array_t<char>> data,
                                   unsigned long lun,
                                   char& status,
                                   std::shared_ptr<cnt::array_t<char>>& dataIn,
                                   std::shared_ptr<cnt::array_t<char>>& sense) {
    SScsiCommandResponse response =
        m_Device.ExecuteScsiCommand(std::move(cdb), std::move(data), lun, m_Nexus);
    status = static_cast<char>(response.Status);
    dataIn = std::move(response.Data);
    sense = std::move(response.Sense);
}

bool CFullFeaturePhase::StartScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                                  std::shared_ptr<cnt::array_t<char>> data,
                                  unsigned long lun,
                                  ScsiDone done,
                                  ScsiResume resume) {
    return m_Device.StartAsync(
        std::move(cdb), std::move(data), lun, m_Nexus,
        [done = std::move(done)](SScsiCommandResponse response) {
            done(static_cast<char>(response.Status), std::move(response.Data),
                 std::move(response.Sense));
        },
        std::move(resume));
}

bool CFullFeaturePhase::AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> cdb,
                                          unsigned long lun,
                                          std::uint64_t expectedLength,
                                          std::uint64_t& commandBytes,
                                          char& status,
                                          std::shared_ptr<cnt::array_t<char>>& sense) {
    std::optional<SScsiCommandResponse> refusal =
        m_Device.CheckDataOut(std::move(cdb), lun, expectedLength, m_Nexus, &commandBytes);
    // An empty optional means the transfer is accepted; status and sense are then left untouched,
    // so the caller may read them only after false.
    if (!refusal) {
        return true;
    }
    status = static_cast<char>(refusal->Status);
    sense = std::move(refusal->Sense);
    return false;
}

std::shared_ptr<IPhase> CFullFeaturePhase::TryGetNextPhase() {
    return m_NextPhase;
}

}  // namespace iscsilib::target
