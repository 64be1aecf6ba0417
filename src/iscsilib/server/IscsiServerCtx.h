// CIscsiServerCtx: what the whole server shares: the target registry and the CHAP credentials
// of discovery sessions. Safe to use from any thread.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "iscsilib/ChapSettings.h"
#include "iscsilib/server/TargetsList.h"

namespace iscsilib::target {

class CIscsiServerCtx {
public:
    CIscsiServerCtx() : m_Targets(std::make_shared<CTargetsList>()) {}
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

private:
    const std::shared_ptr<CTargetsList> m_Targets;
    mutable std::mutex m_Mutex;
    SChapSettings m_DiscoveryChap;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
