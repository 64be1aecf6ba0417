// CModeSettings: the mode page fields of one logical unit that initiators may change with MODE
// SELECT, shared by every session and target serving the unit (the pages are not kept per
// I_T nexus): the control page's SWP, which makes the unit refuse writes, and the caching
// page's WCE on a unit with a volatile cache, which cleared makes every write reach the medium
// before it completes. Nothing is saved: a new unit object starts from the defaults. Safe to
// use from any thread.
#pragma once

#include <atomic>
#include <memory>

#include "iscsilib/ILunDevice.h"

namespace iscsilib::target {

class CModeSettings {
public:
    // Units naming the same storage share them.
    static std::shared_ptr<CModeSettings> ForUnit(const std::shared_ptr<ILunDevice>& unit);

    bool SoftwareWriteProtect() const { return m_Swp.load(); }
    void SetSoftwareWriteProtect(bool on) { m_Swp.store(on); }
    // Write cache enabled: true until an initiator clears it.
    bool WriteCacheEnabled() const { return m_Wce.load(); }
    void SetWriteCacheEnabled(bool on) { m_Wce.store(on); }

private:
    std::atomic<bool> m_Swp{false};
    std::atomic<bool> m_Wce{true};
};

}  // namespace iscsilib::target
