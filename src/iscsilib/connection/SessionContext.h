// CSessionContext: what a session, its phases and its commands share: the TSIH, the session
// type chosen at login, the Target Transfer Tag allocator and the negotiated parameters.
// Created by the sessions container; the type is written by the login negotiation on the
// connection's loop and read when a connection's login phase is built on its connection's loop.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "iscsilib/ILunDevice.h"
#include "iscsilib/IoCounters.h"
#include "iscsilib/connection/SessionParameters.h"
#include "iscsilib/connection/TargetTransferTagAllocator.h"
#include "iscsilib/scsi/IScsiSession.h"
#include "iscsilib/scsi/ItNexus.h"

namespace iscsilib::target {

enum class ESessionType : std::uint32_t {
    NotSet = 0,     // no "SessionType" key negotiated yet
    Discovery = 1,  // "SessionType=Discovery"
    Normal = 2,     // "SessionType=Normal"
};

class CSessionContext : public IScsiSession {
public:
    // limits: what the login negotiation of this session accepts (see SNegotiationLimits).
    explicit CSessionContext(unsigned short tsih,
                             const SNegotiationLimits& limits = SNegotiationLimits{});
    CSessionContext(const CSessionContext&) = delete;
    CSessionContext& operator=(const CSessionContext&) = delete;

    unsigned short GetSessionId() const { return m_SessionId; }
    ESessionType GetType() const { return m_Type.load(); }
    void SetType(ESessionType type) { m_Type.store(type); }
    std::shared_ptr<CTargetTransferTagAllocator> GetTagAlloc() const { return m_TagAlloc; }
    std::shared_ptr<CSessionParameters> GetSessionParameters() const { return m_Parameters; }
    // The session's SCSI commands, counted by its SCSI device.
    const std::shared_ptr<CIoCounters>& GetCounters() const override { return m_Counters; }

    // The names the login gave, for log lines; written on the connection's loop, read by any.
    void SetInitiatorName(const std::string& name);
    void SetTargetName(const std::string& name);
    // The six ISID bytes of the Login Request that created the session.
    void SetIsid(const std::string& isid);
    std::string GetInitiatorName() const;
    std::string GetTargetName() const;
    std::string GetIsid() const;
    // The target portal group the session logged in through (set by the login); with the names
    // and the ISID it makes the session's I_T nexus.
    void SetPortalGroupTag(std::uint16_t tag) { m_PortalGroupTag.store(tag); }
    std::uint16_t GetPortalGroupTag() const { return m_PortalGroupTag.load(); }
    SItNexus GetNexus() const;
    // ", initiator [NAME], target [NAME], session [TSIH]", each name once known.
    std::string Describe() const override;

    // Ends, without answers, every task of the given I_T nexuses (of any session) addressed to
    // unit, and returns once they have stopped (PREEMPT AND ABORT). The sessions container
    // provides it; without it nothing is aborted.
    using NexusTaskAborter = std::function<void(const std::vector<SItNexus>& nexuses,
                                                const std::shared_ptr<ILunDevice>& unit)>;
    void SetNexusTaskAborter(NexusTaskAborter aborter);
    void AbortNexusTasks(const std::vector<SItNexus>& nexuses,
                         const std::shared_ptr<ILunDevice>& unit) const override;

private:
    const unsigned short m_SessionId;
    // Atomic: a second connection of the session may build its login phase on its loop while
    // the first connection's loop negotiates.
    std::atomic<ESessionType> m_Type{ESessionType::NotSet};
    const std::shared_ptr<CTargetTransferTagAllocator> m_TagAlloc;
    const std::shared_ptr<CSessionParameters> m_Parameters;
    const std::shared_ptr<CIoCounters> m_Counters = std::make_shared<CIoCounters>();
    mutable std::mutex m_NamesMutex;
    std::string m_InitiatorName;  // guarded by m_NamesMutex
    std::string m_TargetName;     // guarded by m_NamesMutex
    std::string m_Isid;           // guarded by m_NamesMutex
    NexusTaskAborter m_Aborter;   // guarded by m_NamesMutex
    std::atomic<std::uint16_t> m_PortalGroupTag{SItNexus::kPortalGroupTag};
};

}  // namespace iscsilib::target
