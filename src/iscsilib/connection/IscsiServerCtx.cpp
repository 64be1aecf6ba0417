/*
 * Keeps CHAP secrets apart: registering a target, setting the discovery credentials and changing a
 * registered target's credentials each hold m_ConfigMutex while CheckSecrets compares the new
 * secrets with those in force, and store them only afterwards. A failed check throws before
 * anything is stored. Where both locks are needed, m_ConfigMutex is taken first and m_Mutex inside
 * it.
 */
#include "iscsilib/connection/IscsiServerCtx.h"

#include <list>
#include <vector>

#include "iscsilib/auth/Chap.h"
#include "iscsilib/pdu/IscsiName.h"

namespace iscsilib::target {
namespace {

const char* const kDiscovery = "discovery";

}  // namespace

void CIscsiServerCtx::CheckSecrets(const std::string& name, const SChapSettings& chap) const {
    std::vector<chap::SNamedChap> entries;
    // The credentials under check go in first, and the 0 passed to CheckDistinctSecrets is their
    // index.
    entries.push_back({name.empty() ? kDiscovery : name, chap});
    if (!name.empty()) {
        entries.push_back({kDiscovery, GetDiscoveryChap()});
    }
    std::list<std::string> names;
    m_Targets->EnumTargetNames(names);
    for (const std::string& other : names) {
        // The target's own stored credentials are about to be replaced by chap, so they are left
        // out of the comparison.
        if (CIscsiName::Equal(other, name)) {
            continue;
        }
        if (const auto target = m_Targets->FindTarget(other)) {
            entries.push_back({other, target->GetChap()});
        }
    }
    chap::CheckDistinctSecrets(entries, 0);
}

void CIscsiServerCtx::RegisterTarget(std::shared_ptr<CIscsiTarget> target) {
    std::lock_guard<std::mutex> config(m_ConfigMutex);
    CheckSecrets(target->GetTargetName(), target->GetChap());
    m_Targets->AddTarget(target);
    // Credentials set on the target later are checked the same way.
    const std::weak_ptr<CIscsiServerCtx> self = weak_from_this();
    target->SetChapCheck([self](const std::string& targetName, const SChapSettings& chap,
                                const std::function<void()>& apply) {
        // The target may outlive the server context; with no context left there is nothing to
        // compare with, and the change is simply applied. Otherwise apply runs under the lock,
        // making check and change one step.
        const auto ctx = self.lock();
        if (!ctx) {
            apply();
            return;
        }
        std::lock_guard<std::mutex> lock(ctx->m_ConfigMutex);
        ctx->CheckSecrets(targetName, chap);
        apply();
    });
}

void CIscsiServerCtx::UnregisterTarget(const std::string& name) {
    std::lock_guard<std::mutex> config(m_ConfigMutex);
    const auto target = m_Targets->FindTarget(name);
    m_Targets->RemoveTarget(name);
    if (target) {
        target->SetChapCheck(nullptr);
    }
}

SChapSettings CIscsiServerCtx::GetDiscoveryChap() const {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_DiscoveryChap;
}

void CIscsiServerCtx::SetDiscoveryChap(const SChapSettings& chap) {
    std::lock_guard<std::mutex> config(m_ConfigMutex);
    CheckSecrets(std::string(), chap);
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_DiscoveryChap = chap;
}

}  // namespace iscsilib::target
