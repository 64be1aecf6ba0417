// CFullFeaturePhase: the full feature phase of a normal session. It owns the SCSI device of
// the target the session logged in to and hands every SCSI command to it; SendTargets lists
// only that target. Built by the login phase; used on the connection's loop, and HandleScsi
// also on the workers.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "iscsilib/IscsiTarget.h"
#include "iscsilib/connection/IPhase.h"
#include "iscsilib/connection/SessionContext.h"
#include "iscsilib/scsi/ScsiDevice.h"

namespace iscsilib::target {

class CFullFeaturePhase : public IPhase {
public:
    // address: the connection's local endpoint; groups: the server's portal groups (one group,
    // tag 1, when not given), of which the session's context names the one it came through.
    CFullFeaturePhase(std::shared_ptr<CSessionContext> sessionCtx,
                      std::shared_ptr<CIscsiTarget> target,
                      const std::string& address,
                      std::shared_ptr<const CTargetPortGroups> groups = nullptr);
    CFullFeaturePhase(const CFullFeaturePhase&) = delete;
    CFullFeaturePhase& operator=(const CFullFeaturePhase&) = delete;
    ~CFullFeaturePhase() override;

    unsigned short GetSessionId() override;
    // Raises "Unexpected login command during full-feature phase.".
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     SLoginStage& stage) override;
    // Offers the shutdown phase.
    void HandleLogout() override;
    // Answers only with the session's own target and its portals, and only when asked for it
    // by name (in any letter case).
    void HandleSendTargets(const std::string& value, std::list<SPair>& response) override;
    // Runs the command on the target's device; SCSI errors come back as status and sense.
    void HandleScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                    std::shared_ptr<cnt::array_t<char>> data,
                    unsigned long lun,
                    char& status,
                    std::shared_ptr<cnt::array_t<char>>& dataIn,
                    std::shared_ptr<cnt::array_t<char>>& sense) override;
    // Checks the transfer against the CDB and the target's limit before any R2T.
    bool AcceptScsiDataOut(std::shared_ptr<cnt::array_t<char>> cdb,
                           unsigned long lun,
                           std::uint64_t expectedLength,
                           std::uint64_t& commandBytes,
                           char& status,
                           std::shared_ptr<cnt::array_t<char>>& sense) override;
    // What the unit says of itself.
    // Block I/O of an asynchronous unit (CScsiDevice::StartAsync).
    bool StartScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                   std::shared_ptr<cnt::array_t<char>> data,
                   unsigned long lun,
                   ScsiDone done,
                   ScsiResume resume) override;
    bool MayBlock(unsigned long lun) override { return m_Device.MayBlock(lun); }
    std::shared_ptr<IPhase> TryGetNextPhase() override;

    // The target the session logged in to; task management reaches its units through it.
    const std::shared_ptr<CIscsiTarget>& GetTarget() const { return m_Target; }
    const SItNexus& GetNexus() const { return m_Nexus; }

private:
    const std::shared_ptr<CSessionContext> m_SessionCtx;
    const std::shared_ptr<CIscsiTarget> m_Target;
    const std::string m_Address;
    const std::shared_ptr<const CTargetPortGroups> m_Groups;
    const SItNexus m_Nexus;  // the session's I_T nexus
    CScsiDevice m_Device;
    std::shared_ptr<IPhase> m_NextPhase;
};

}  // namespace iscsilib::target
