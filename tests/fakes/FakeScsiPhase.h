// CFakeScsiPhase: an IPhase whose HandleScsi answers with a preset status, read data and sense
// (or runs a preset action, e.g. to throw), and records what it was given; it accepts or
// refuses a write's Data-Out as preset. TryGetNextPhase
// offers the preset successor. Read its records only after the session thread has finished.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <string>

#include <iscsilib/Array.h>
#include <iscsilib/connection/IPhase.h>

namespace iscsilib::fakes {

class CFakeScsiPhase : public target::IPhase {
public:
    using buffer_t = std::shared_ptr<cnt::array_t<char>>;

    unsigned short GetSessionId() override { return 0; }
    void HandleLogin(const std::list<SPair>&, std::list<SPair>&, target::SLoginStage&) override {}
    void HandleLogout() override {}
    void HandleSendTargets(const std::string&, std::list<SPair>&) override {}

    void HandleScsi(buffer_t cdb,
                    buffer_t data,
                    unsigned long lun,
                    char& status,
                    buffer_t& dataIn,
                    buffer_t& sense) override {
        ++m_ScsiCalls;
        m_Cdb = std::move(cdb);
        m_Data = std::move(data);
        m_Lun = lun;
        if (m_OnScsi) {
            m_OnScsi();
        }
        status = m_Status;
        dataIn = m_DataIn;
        sense = m_Sense;
    }

    // Accepts unless a refusal status is set; then answers with it and the preset sense.
    bool AcceptScsiDataOut(buffer_t cdb,
                           unsigned long /*lun*/,
                           std::uint64_t expectedLength,
                           std::uint64_t& commandBytes,
                           char& status,
                           buffer_t& sense) override {
        ++m_DataOutChecks;
        m_Cdb = std::move(cdb);
        m_CheckedLength = expectedLength;
        commandBytes = m_CommandBytes != 0 ? m_CommandBytes : expectedLength;
        if (m_DataOutRefusal == 0) {
            return true;
        }
        status = m_DataOutRefusal;
        sense = m_Sense;
        return false;
    }

    bool StartScsi(buffer_t, buffer_t, unsigned long, ScsiDone, ScsiResume) override {
        return false;
    }
    bool MayBlock(unsigned long) override { return m_MayBlock; }
    std::shared_ptr<target::IPhase> TryGetNextPhase() override { return m_Next; }

    // The answer.
    char m_Status = 0;
    buffer_t m_DataIn;
    buffer_t m_Sense;
    std::function<void()> m_OnScsi;
    bool m_MayBlock = false;  // commands then run on the workers
    std::shared_ptr<target::IPhase> m_Next;
    char m_DataOutRefusal = 0;         // the status AcceptScsiDataOut answers with; 0 accepts
    std::uint64_t m_CommandBytes = 0;  // what the CDB transfers; 0: the expected length

    // What the last HandleScsi was given.
    int m_ScsiCalls = 0;
    buffer_t m_Cdb;
    buffer_t m_Data;
    unsigned long m_Lun = 0;
    int m_DataOutChecks = 0;
    std::uint64_t m_CheckedLength = 0;
};

}  // namespace iscsilib::fakes
