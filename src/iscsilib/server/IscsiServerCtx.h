// CIscsiServerCtx: what the whole server shares: the target registry, the CHAP credentials
// of discovery sessions and the target portal groups. Safe to use from any thread.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/scsi/TargetPortGroups.h"
#include "iscsilib/server/TargetsList.h"

namespace iscsilib::target {

class CIscsiServerCtx {
public:
    CIscsiServerCtx()
        : m_Targets(std::make_shared<CTargetsList>()),
          m_PortGroups(std::make_shared<CTargetPortGroups>()) {}
    CIscsiServerCtx(const CIscsiServerCtx&) = delete;
    CIscsiServerCtx& operator=(const CIscsiServerCtx&) = delete;

    void RegisterTarget(std::shared_ptr<CIscsiTarget> target) {
        m_Targets->AddTarget(std::move(target));
    }
    void UnregisterTarget(const std::string& name) { m_Targets->RemoveTarget(name); }
    const std::shared_ptr<CTargetsList>& GetTargetsList() const { return m_Targets; }

    SChapSettings GetDiscoveryChap() const {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_DiscoveryChap;
    }
    void SetDiscoveryChap(const SChapSettings& chap) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_DiscoveryChap = chap;
    }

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
    const std::shared_ptr<CTargetsList> m_Targets;
    mutable std::mutex m_Mutex;
    SChapSettings m_DiscoveryChap;                               // guarded by m_Mutex
    std::map<unsigned int, unsigned long long> m_LoginsRefused;  // guarded by m_Mutex
    std::shared_ptr<CTargetPortGroups> m_PortGroups;             // guarded by m_Mutex
};

}  // namespace iscsilib::target
