// CIscsiServerCtx: what the whole server shares: the target registry. Safe to use from any
// thread.
#pragma once

#include <memory>
#include <string>

#include "iscsilib/target/server/TargetsList.h"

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

private:
    const std::shared_ptr<CTargetsList> m_Targets;
};

}  // namespace iscsilib::target
