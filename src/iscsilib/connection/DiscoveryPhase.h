// CDiscoveryPhase: the full feature phase of a discovery session. It answers SendTargets with
// the registered targets that the asking initiator may log in to (their access lists) and this
// server's portals with their portal group tags, and refuses logins and SCSI commands.
// Built by the login phase; used on the connection's loop.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/connection/TargetsList.h"
#include "iscsilib/scsi/TargetPortGroups.h"

namespace iscsilib::target {

class CDiscoveryPhase : public IPhase {
public:
    CDiscoveryPhase(std::shared_ptr<CSessionContext> sessionCtx,
                    std::shared_ptr<CTargetsList> targets,
                    const std::string& address,
                    const std::string& initiatorName = {},
                    const std::string& initiatorAddress = {},
                    std::shared_ptr<const CTargetPortGroups> groups = nullptr);
    CDiscoveryPhase(const CDiscoveryPhase&) = delete;
    CDiscoveryPhase& operator=(const CDiscoveryPhase&) = delete;
    ~CDiscoveryPhase() override;

    unsigned short GetSessionId() override;
    // Raises "Unexpected login command during discovery.".
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     SLoginStage& stage) override;
    // Offers the shutdown phase.
    void HandleLogout() override;
    // "All": every registered target in name order; a target's name (in any letter case): that
    // target, as registered; else nothing. Targets whose access list refuses this initiator are
    // left out. The registry is read now, so targets registered after the login are listed.
    void HandleSendTargets(const std::string& value, std::list<SPair>& response) override;
    // Raises "Invalid command during discovery.".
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

private:
    void AppendTarget(const std::string& name, std::list<SPair>& response) const;
    bool IsAdmitted(const CIscsiTarget& target) const;

    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CTargetsList> m_Targets;
    const std::string m_Address;
    const std::string m_InitiatorName;     // as the initiator declared it at login
    const std::string m_InitiatorAddress;  // the connection's peer endpoint
    const std::shared_ptr<const CTargetPortGroups> m_Groups;
    std::shared_ptr<IPhase> m_NextPhase;
};

}  // namespace iscsilib::target
