// CIscsiServerCtx: what the whole server shares: the target registry, the CHAP credentials of
// discovery sessions, the target portal groups, the challenges its CHAP logins wait to see
// answered and the throttle on failed CHAP logins. It keeps every target secret apart from
// every initiator secret of the server, for targets registered with it and for credentials set
// on them later. Safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/auth/ChapChallenges.h"
#include "iscsilib/auth/LoginThrottle.h"
#include "iscsilib/connection/TargetsList.h"
#include "iscsilib/scsi/TargetPortGroups.h"

namespace iscsilib::target {

class CIscsiServerCtx : public std::enable_shared_from_this<CIscsiServerCtx> {
public:
    CIscsiServerCtx()
        : m_Targets(std::make_shared<CTargetsList>()),
          m_PortGroups(std::make_shared<CTargetPortGroups>()) {}
    CIscsiServerCtx(const CIscsiServerCtx&) = delete;
    CIscsiServerCtx& operator=(const CIscsiServerCtx&) = delete;

    // Raises, and registers nothing, when the target's CHAP secrets meet another target's or
    // discovery's the wrong way round (see chap::CheckDistinctSecrets).
    void RegisterTarget(std::shared_ptr<CIscsiTarget> target);
    void UnregisterTarget(const std::string& name);
    const std::shared_ptr<CTargetsList>& GetTargetsList() const { return m_Targets; }

    SChapSettings GetDiscoveryChap() const;
    // Raises as RegisterTarget does.
    void SetDiscoveryChap(const SChapSettings& chap);

    const std::shared_ptr<CChapChallenges>& GetChapChallenges() const { return m_Challenges; }
    CLoginThrottle& GetLoginThrottle() { return m_Throttle; }

    // A login answered with a failure status, for the host's statistics.
    void CountLoginRefused(unsigned int status) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_LoginsRefused[status];
    }
    std::map<unsigned int, unsigned long long> GetLoginsRefused() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_LoginsRefused;
    }

    // One group, tag 1, until the server has bound its listening sockets.
    std::shared_ptr<CTargetPortGroups> GetPortGroups() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_PortGroups;
    }
    void SetPortGroups(std::shared_ptr<CTargetPortGroups> groups) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_PortGroups = std::move(groups);
    }

private:
    // Checks chap as the credentials of `name` (a registered target, or discovery when name
    // is empty) against everything else; needs m_ConfigMutex.
    void CheckSecrets(const std::string& name, const SChapSettings& chap) const;

    const std::shared_ptr<CTargetsList> m_Targets;
    const std::shared_ptr<CChapChallenges> m_Challenges = std::make_shared<CChapChallenges>();
    CLoginThrottle m_Throttle;
    // Serialises changes of credentials, so that two cannot pass the check side by side.
    std::mutex m_ConfigMutex;
    mutable std::mutex m_Mutex;
    SChapSettings m_DiscoveryChap;                               // guarded by m_Mutex
    std::map<unsigned int, unsigned long long> m_LoginsRefused;  // guarded by m_Mutex
    std::shared_ptr<CTargetPortGroups> m_PortGroups;             // guarded by m_Mutex
};

}  // namespace iscsilib::target
