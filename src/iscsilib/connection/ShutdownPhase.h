// CShutdownPhase: the last phase of a connection, after its Logout. Every Login, Logout,
// SendTargets or SCSI request fails; NOP-Out and Text without SendTargets never reach a phase
// and are still answered. Built by the discovery and full-feature phases.
#pragma once

#include <list>
#include <memory>
#include <string>

#include "iscsilib/connection/IPhase.h"

namespace iscsilib::target {

class CShutdownPhase : public IPhase {
public:
    explicit CShutdownPhase(unsigned short tsih) : m_Tsih(tsih) {}
    ~CShutdownPhase() override;

    unsigned short GetSessionId() override { return m_Tsih; }
    // Each raises "No command is valid at this phase.".
    void HandleLogin(const std::list<SPair>& request,
                     std::list<SPair>& response,
                     SLoginStage& stage) override;
    void HandleLogout() override;
    void HandleSendTargets(const std::string& value, std::list<SPair>& response) override;
    void HandleScsi(std::shared_ptr<cnt::array_t<char>> cdb,
                    std::shared_ptr<cnt::array_t<char>> data,
                    unsigned long lun,
                    char& status,
                    std::shared_ptr<cnt::array_t<char>>& dataIn,
                    std::shared_ptr<cnt::array_t<char>>& sense) override;
    // Always empty: nothing follows.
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
    std::shared_ptr<IPhase> TryGetNextPhase() override { return nullptr; }

private:
    const unsigned short m_Tsih;
};

}  // namespace iscsilib::target
