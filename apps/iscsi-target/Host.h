// CHost: the running host program: its server, its targets with their units, and what the
// control socket, SIGHUP and the metrics endpoint ask of them. The main thread starts it; the
// control socket's thread, the signal loop and the metrics thread then call it concurrently,
// and one lock puts their requests in a row (none of them is on the I/O path: the library's
// counters are read without holding up commands).
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "CountingLunDevice.h"
#include "HostOptions.h"
#include "StateDirStore.h"
#include "iscsilib/FileLunDevice.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/RamLunDevice.h"

namespace iscsihost {

// The server could not start (no free port, say): exit status 1.
class CStartError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class CHost {
public:
    // args: the command line without the program name, kept for reloads.
    explicit CHost(std::vector<std::string> args);
    ~CHost();
    CHost(const CHost&) = delete;
    CHost& operator=(const CHost&) = delete;

    // Parses the command line and the files it names (CArgumentError, CConfigError).
    const SHostOptions& Parse();
    // Opens every unit (CArgumentError, CConfigError), then starts the server (CStartError).
    void Start();
    // What the host prints once it listens: the port, one line per listening address with its
    // URLs, one line per unit with its size, access and backing, who may log in.
    void PrintListing(std::FILE* out) const;
    // The warnings for targets anyone may reach, on standard error.
    void WarnUnauthenticated() const;

    const SHostOptions& Options() const { return m_Options; }

    // One request of the control socket: {"command": NAME, ...arguments}; the answer is
    // {"ok": true, "result": ...} or {"ok": false, "error": TEXT}.
    nlohmann::json Control(const nlohmann::json& request);
    // Reads the command line's files again and applies the difference; raises CConfigError or
    // CArgumentError (the running configuration stays as it is) and returns what changed.
    nlohmann::json Reload();
    // The Prometheus text exposition of the server, its targets and units.
    std::string Metrics();
    // One line of --stats: the rates since the last line, in bytes per second and commands per
    // second.
    std::string StatsLine();
    int StatsSeconds();

private:
    struct SUnit {
        SLunSpec spec;
        std::shared_ptr<iscsilib::devices::CRamLunDevice> ram;
        std::shared_ptr<iscsilib::devices::CFileLunDevice> file;
        // What the target calls: a synchronous unit, or else an asynchronous one.
        std::shared_ptr<iscsilib::target::ILunDevice> device;
        std::shared_ptr<iscsilib::target::IAsyncLunDevice> async;
        bool fromConfig = false;  // LUN i of a target from the configuration: its spec i
    };
    struct SExport {
        std::shared_ptr<iscsilib::target::CIscsiTarget> target;
        std::map<unsigned long, SUnit> units;
        bool fromConfig = false;  // made by the configuration, so reloads manage it
    };

    SUnit OpenUnit(const SLunSpec& spec) const;
    // The target with its units, not registered yet.
    SExport MakeExport(const STargetSpec& spec, bool fromConfig) const;
    SExport& FindExport(const std::string& name);
    // Removes the unit and waits (bounded) until the library calls it no more; false when it
    // is still in use when the wait ends.
    bool RemoveUnit(SExport& item, unsigned long lun);
    void AddUnit(SExport& item, unsigned long lun, SUnit unit);
    // Under m_Mutex.
    nlohmann::json Apply(const SHostOptions& next);
    nlohmann::json ListTargets() const;
    nlohmann::json ListSessions() const;
    nlohmann::json Counters() const;
    nlohmann::json Resize(const std::string& target, unsigned long lun, const std::string& size);
    nlohmann::json SetAuth(const std::string& target, const std::string& path);

    // Adds the unit to the target under lun, as it is (synchronous or not).
    static void Attach(SExport& item, unsigned long lun, const SUnit& unit);
    // The size the target's unit reports.
    static std::uint64_t SizeOf(const SUnit& unit);

    const std::vector<std::string> m_Args;
    // Persistent reservations of every target, kept under --state-dir; null without it.
    std::shared_ptr<CStateDirStore> m_States;
    // The cluster connection of rbd: units, opened with the first of them.
    mutable std::shared_ptr<void> m_RbdCluster;
    std::mutex m_Mutex;
    SHostOptions m_Options;  // as last applied
    const std::shared_ptr<SIoCounters> m_Counters = std::make_shared<SIoCounters>();
    std::unique_ptr<iscsilib::target::CIscsiServer> m_Server;
    std::map<std::string, SExport> m_Exports;  // by the lower-case name
    // The previous --stats line's totals.
    struct SStatsBase {
        std::uint64_t reads = 0, writes = 0, readBytes = 0, writtenBytes = 0;
        double at = 0;
    } m_StatsBase;
};

}  // namespace iscsihost
