// CIscsiServerCtx: what the whole server shares: the target registry and the target address
// that login and discovery report (the local endpoint of the most recently accepted
// connection) and the CHAP credentials of discovery sessions. Safe to use from any thread.
#pragma once

#include <memory>
#include <string>

#include <boost/thread/lock_guard.hpp>
#include <boost/thread/mutex.hpp>

#include "iscsilib/ChapSettings.h"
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

    std::string GetTargetAddress() const {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return m_TargetAddress;
    }
    void UpdateTargetAddress(const std::string& address) {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_TargetAddress = address;
    }

    SChapSettings GetDiscoveryChap() const {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        return m_DiscoveryChap;
    }
    void SetDiscoveryChap(const SChapSettings& chap) {
        boost::lock_guard<boost::mutex> lock(m_Mutex);
        m_DiscoveryChap = chap;
    }

private:
    mutable boost::mutex m_Mutex;
    const std::shared_ptr<CTargetsList> m_Targets;
    std::string m_TargetAddress;    // guarded by m_Mutex; empty until a connection is accepted
    SChapSettings m_DiscoveryChap;  // guarded by m_Mutex
};

}  // namespace iscsilib::target
