/*
 * Opens the units that the options describe, gathers them into targets, serves those through the
 * library's server, and then changes and reports on them while they run. Parse has to come before
 * Start, and Start before anything that uses the server. At start, on reload and for control
 * requests alike, a unit is opened by OpenUnit, wrapped so that its commands are counted, and
 * joined to its target by Attach. The map of exports, keyed by lower-case target name, mirrors
 * what the server has registered. Control requests, statistics and metrics share that map and the
 * options under one mutex.
 */
#include "Host.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <sstream>

#include "CountingAsyncLunDevice.h"
#include "HostConfig.h"
#include "iscsilib/AsyncFileLunDevice.h"
#include "iscsilib/Logging.h"
#include "iscsilib/LoginExc.h"
#ifdef ISCSI_TARGET_HAVE_RBD
#include "RbdLunDevice.h"
#endif

namespace iscsihost {
namespace {

using iscsilib::target::CIscsiServer;
using iscsilib::target::CIscsiTarget;
using nlohmann::json;

// How long removing a unit waits for the commands still running on it.
constexpr auto kRemoveWait = std::chrono::seconds(30);

// Makes the keys of m_Exports, so that target names differing only in case are one target. The
// lambda takes unsigned char because std::tolower is undefined for the negative values a plain
// char may hold.
std::string Lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// "64 MiB", "1.5 GiB", "4096 bytes": binary units, as sizes are given.
std::string SizeText(std::uint64_t bytes) {
    static const char* const kUnits[] = {"bytes", "KiB", "MiB", "GiB", "TiB"};
    std::size_t unit = 0;
    double value = static_cast<double>(bytes);
    // Stops at the last unit, so very large sizes stay in TiB: 2048 TiB prints as that. 1610612736
    // bytes is divided three times and leaves 1.5 with the unit GiB.
    while (value >= 1024 && unit + 1 < std::size(kUnits)) {
        value /= 1024;
        ++unit;
    }
    char text[32];
    // Whole values print without a decimal, others rounded to one: 65536 bytes gives "64 KiB",
    // 1536 gives "1.5 KiB", and 1025 gives "1.0 KiB", so the text is for people and not for
    // computing.
    if (unit == 0 || value == static_cast<double>(static_cast<std::uint64_t>(value))) {
        std::snprintf(text, sizeof(text), "%llu %s", static_cast<unsigned long long>(value),
                      kUnits[unit]);
    } else {
        std::snprintf(text, sizeof(text), "%.1f %s", value, kUnits[unit]);
    }
    return text;
}

// The text goes into both the printed listing and the "backing" field of the targets answer, so a
// change of wording here shows in both.
std::string Backing(const SLunSpec& spec) {
    switch (spec.kind) {
        case SLunSpec::EKind::Ram:
            return "RAM";
        case SLunSpec::EKind::File:
            return "file " + spec.path;
        default:
            return "rbd " + spec.pool + "/" + spec.image;
    }
}

// The file unit on io_uring where the host and the kernel allow it, else on the pool.
std::shared_ptr<iscsilib::target::IAsyncLunDevice> OnIoUring(
    const SHostOptions& options, const std::shared_ptr<iscsilib::devices::CFileLunDevice>& file) {
    // Null is not an error to the caller: OpenUnit then wraps the same open file as a synchronous
    // unit instead.
    if (!options.ioUring) {
        return nullptr;
    }
    try {
        return std::make_shared<iscsilib::devices::CAsyncFileLunDevice>(file);
    } catch (const std::exception& e) {
        // One warning per process is enough, since each further file unit would most likely repeat
        // it, as would units opened by later reloads and control requests.
        static bool told = false;
        if (!told) {
            told = true;
            std::fprintf(stderr,
                         "iscsi-target: warning: %s File units run on the worker threads.\n",
                         e.what());
        }
        return nullptr;
    }
}

// The address of an endpoint in a URL: loopback for a wildcard, IPv6 in brackets.
std::string UrlHost(const CIscsiServer::SEndpoint& endpoint) {
    if (endpoint.address == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (endpoint.address == "::") {
        return "[::1]";
    }
    // A colon in the address marks IPv6, which needs brackets to keep its own colons apart from
    // the one before the port: "fd00::5" becomes "[fd00::5]".
    return endpoint.address.find(':') == std::string::npos ? endpoint.address
                                                           : "[" + endpoint.address + "]";
}

std::string EndpointText(const CIscsiServer::SEndpoint& endpoint) {
    return endpoint.address.find(':') == std::string::npos
               ? endpoint.address + ":" + std::to_string(endpoint.port)
               : "[" + endpoint.address + "]:" + std::to_string(endpoint.port);
}

// UTC to the second, as the final Z says, such as "2024-05-01T12:00:00Z". gmtime_r fills a local
// struct, so concurrent calls do not share the static buffer that gmtime uses.
std::string TimeText(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char text[32];
    std::strftime(text, sizeof(text), "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// The latency buckets go out as separate counts, in the library's order and not summed up; Metrics
// builds the cumulative form from the same array.
json CountersJson(const iscsilib::target::SIoCounters& counters) {
    json latency = json::array();
    for (std::size_t i = 0; i < counters.latency.size(); ++i) {
        latency.push_back(counters.latency[i]);
    }
    return {{"commands", counters.commands},
            {"reads", counters.reads},
            {"writes", counters.writes},
            {"bytes-read", counters.bytesRead},
            {"bytes-written", counters.bytesWritten},
            {"errors", counters.errors},
            {"in-flight", counters.inFlight},
            {"latency-sum-us", counters.latencySumUs},
            {"latency-buckets", latency}};
}

// Secrets are compared too, so that a reload in which only a password changed still reaches the
// target.
bool SameChap(const iscsilib::target::SChapSettings& a, const iscsilib::target::SChapSettings& b) {
    return a.initiatorUser == b.initiatorUser && a.initiatorSecret == b.initiatorSecret &&
           a.targetUser == b.targetUser && a.targetSecret == b.targetSecret;
}

// The lists are compared in order: the same patterns written in another order count as a change,
// and the list is then simply set again.
bool SameAccess(const iscsilib::target::CInitiatorAccessList& a,
                const iscsilib::target::CInitiatorAccessList& b) {
    return a.GetNamePatterns() == b.GetNamePatterns() &&
           a.GetAddressPrefixes() == b.GetAddressPrefixes();
}

// A difference in one of these fields makes Apply open the unit anew and replace the running one,
// as the identity is handed over only when a unit is attached.
bool SameIdentity(const CIscsiTarget::SLunIdentity& a, const CIscsiTarget::SLunIdentity& b) {
    return a.Vendor == b.Vendor && a.Product == b.Product && a.Revision == b.Revision &&
           a.Serial == b.Serial && a.Designator == b.Designator;
}

// The settings that only a restart changes, by the option that sets them.
std::vector<std::string> RestartOnly(const SHostOptions& a, const SHostOptions& b) {
    // The first argument is what runs, the second what was just parsed. Names are returned without
    // their dashes, which Apply puts in front for its answer.
    std::vector<std::string> changed;
    auto listen = [](const SHostOptions& options) {
        std::string text;
        for (const auto& address : options.server.listen) {
            text += address.address + ":" + std::to_string(address.lowerPort) + "-" +
                    std::to_string(address.upperPort) + " ";
        }
        return text;
    };
    if (listen(a) != listen(b)) {
        changed.push_back("listen");
    }
    const auto& x = a.server;
    const auto& y = b.server;
    if (x.maxConnections != y.maxConnections) {
        changed.push_back("max-connections");
    }
    if (x.loginTimeoutMs != y.loginTimeoutMs) {
        changed.push_back("login-timeout");
    }
    if (x.commandWindow != y.commandWindow) {
        changed.push_back("queue-depth");
    }
    if (x.workers != y.workers) {
        changed.push_back("workers");
    }
    if (a.controlPath != b.controlPath) {
        changed.push_back("control");
    }
    if (a.metricsAddress != b.metricsAddress || a.metricsPort != b.metricsPort) {
        changed.push_back("metrics");
    }
    return changed;
}

// Checks presence and type before reading, so that the client gets a plain sentence rather than
// the JSON library's own error. Control catches the exception and turns it into the answer.
std::string Need(const json& request, const char* key) {
    if (!request.contains(key) || !request.at(key).is_string()) {
        throw std::runtime_error(std::string("the request has no \"") + key + "\"");
    }
    return request.at(key).get<std::string>();
}

// The JSON library holds a whole number without a sign as unsigned, so -1, 1.0 and "1" are all
// refused here rather than converted.
unsigned long NeedLun(const json& request) {
    if (!request.contains("lun") || !request.at("lun").is_number_unsigned()) {
        throw std::runtime_error("the request has no \"lun\" number");
    }
    return request.at("lun").get<unsigned long>();
}

}  // namespace

// The arguments are kept for the life of the host because Reload parses them again to pick up what
// the files they name say by then.
CHost::CHost(std::vector<std::string> args) : m_Args(std::move(args)) {}

CHost::~CHost() {
    // The server first: its sessions end, then the units go.
    m_Server.reset();
}

const SHostOptions& CHost::Parse() {
    // The parser expects a program name first, so one is put there. The other pointers lead into
    // the strings of m_Args, which must stay unchanged while the parser runs.
    std::vector<const char*> argv{"iscsi-target"};
    for (const auto& arg : m_Args) {
        argv.push_back(arg.c_str());
    }
    m_Options = ParseHostOptions(static_cast<int>(argv.size()), argv.data());
    return m_Options;
}

// Gives a unit that is open but belongs to no target yet; Attach does that. RAM and file units
// also keep their bare device beside the counting wrapper, because resizing, refreshing and the
// resident size need calls made on the device itself. On failure it throws, and what was opened so
// far is released with the local unit.
CHost::SUnit CHost::OpenUnit(const SLunSpec& spec) const {
    SUnit unit;
    unit.spec = spec;
    try {
        const auto physical = static_cast<unsigned int>(spec.physicalBlockSize);
        if (spec.kind == SLunSpec::EKind::Ram) {
            unit.ram =
                std::make_shared<iscsilib::devices::CRamLunDevice>(spec.size, spec.blockSize);
            unit.device = std::make_shared<CCountingLunDevice>(unit.ram, m_Counters, physical);
        } else if (spec.kind == SLunSpec::EKind::Rbd) {
#ifdef ISCSI_TARGET_HAVE_RBD
            // The cluster object is made for the first RBD unit and shared by all later ones. It
            // is built from the options in force at that moment, and units opened after a reload
            // still use it.
            auto cluster = std::static_pointer_cast<CRbdCluster>(m_RbdCluster);
            if (!cluster) {
                cluster = std::make_shared<CRbdCluster>(m_Options.rbd);
                m_RbdCluster = cluster;
            }
            unit.async = std::make_shared<CCountingAsyncLunDevice>(
                std::make_shared<CRbdLunDevice>(cluster, spec.pool, spec.image, spec.blockSize),
                m_Counters, physical);
#endif
        } else {
            unit.file = std::make_shared<iscsilib::devices::CFileLunDevice>(
                spec.path, spec.blockSize,
                spec.readOnly ? iscsilib::devices::CFileLunDevice::EOpen::ReadOnly
                              : iscsilib::devices::CFileLunDevice::EOpen::ReadWrite);
            // The file is opened once and either served through io_uring or wrapped for the worker
            // threads, so only one of async and device is set. Attach chooses its way by that.
            if (auto async = OnIoUring(m_Options, unit.file)) {
                unit.async = std::make_shared<CCountingAsyncLunDevice>(async, m_Counters, physical);
            } else {
                unit.device = std::make_shared<CCountingLunDevice>(unit.file, m_Counters, physical);
            }
            // Initiators address whole blocks only: a partial last block is never read or
            // written, which the host's user should hear of.
            const unsigned long partial =
                unit.file->GetSize() % static_cast<unsigned long>(spec.blockSize);
            // A file of 1,000,000 bytes in blocks of 512 holds 1953 whole blocks and leaves 64
            // bytes over. That is only a warning: the unit opens all the same.
            if (partial != 0) {
                std::fprintf(stderr,
                             "iscsi-target: warning: --lun %s: the last %lu bytes of the file are "
                             "not a whole block of %d bytes and are left out.\n",
                             spec.text.c_str(), partial, spec.blockSize);
            }
        }
    } catch (const std::exception& e) {
        // A unit of a file is named by its line there, and without the usage.
        if (!spec.where.empty()) {
            throw CConfigError(spec.where + ": " + e.what());
        }
        throw CArgumentError("bad argument --lun " + spec.text + ": " + e.what());
    }
    return unit;
}

// Builds a target with all its units, but does not register it: until the caller does, the server
// knows nothing of it. If one unit fails to open, the exception drops the target and the units
// opened before it, so callers have nothing to undo.
CHost::SExport CHost::MakeExport(const STargetSpec& spec, bool fromConfig) const {
    // Checked before any unit is opened or any port bound, as registering would.
    try {
        CIscsiTarget::CheckName(spec.name);
    } catch (const std::exception& e) {
        if (!spec.where.empty()) {
            throw CConfigError(spec.where + ": " + e.what());
        }
        throw CArgumentError("bad argument --target " + spec.name + ": " + e.what());
    }
    SExport item;
    item.fromConfig = fromConfig;
    item.target = std::make_shared<CIscsiTarget>(spec.name);
    try {
        item.target->SetChap(spec.chap);
    } catch (const std::exception& e) {
        throw CConfigError("target " + spec.name + ": " + e.what());
    }
    item.target->SetAccessList(spec.access);
    // The store is the one Start opened, shared by all targets; the pointer is null when no state
    // directory was given.
    item.target->SetReservationStore(m_States);
    // A unit's LUN is its position in the list, so the third one given becomes LUN 2. Going upward
    // also meets the rule of Attach that an asynchronous unit takes the next free number.
    for (std::size_t i = 0; i < spec.luns.size(); ++i) {
        SUnit unit = OpenUnit(spec.luns[i]);
        unit.fromConfig = fromConfig;
        const unsigned long lun = static_cast<unsigned long>(i);
        // Attach only reads the unit, so it must come before the move into the map, which leaves
        // the local one empty.
        Attach(item, lun, unit);
        item.units.emplace(lun, std::move(unit));
    }
    return item;
}

// Goes from the checks that touch nothing outside to the step that serves: saved states, then all
// units, then the server and its targets. A wrong path or a bad size is therefore reported before
// the server exists.
void CHost::Start() {
    // Persistent reservations kept through a restart: a damaged state is refused before
    // anything is served, so that no initiator sees a unit without the reservation it made.
    if (!m_Options.stateDir.empty()) {
        try {
            m_States = std::make_shared<CStateDirStore>(m_Options.stateDir);
            m_States->CheckStates();
        } catch (const CStateError& e) {
            throw CStartError(e.what());
        }
    }
    // Collected in a local map first, so that a target that fails leaves m_Exports empty rather
    // than half filled.
    std::map<std::string, SExport> exports;
    for (const auto& spec : m_Options.targets) {
        exports.emplace(Lower(spec.name), MakeExport(spec, true));
    }
    try {
        m_Server = std::make_unique<CIscsiServer>(m_Options.server);
        for (const auto& [name, item] : exports) {
            m_Server->RegisterTarget(item.target);
        }
    } catch (const std::exception& e) {
        // The hint depends on the library's wording: rfind with position 0 tests only whether the
        // message begins with that text. Should the library phrase it otherwise, the error still
        // appears, just without the hint.
        const std::string what = e.what();
        // Most often another program holds the port: say which option moves it.
        const char* hint = what.rfind("Unable to find free port", 0) == 0
                               ? " It is in use: choose another with --listen ADDR:PORT or "
                                 "--ports LOWER-UPPER."
                               : "";
        throw CStartError(what + hint);
    }
    // Moving the map does not disturb the server, which was given the same shared targets and does
    // not refer to the map.
    m_Exports = std::move(exports);
}

// Valid only after Start, as it asks the running server for its endpoints, so that the ports shown
// are those really bound.
void CHost::PrintListing(std::FILE* out) const {
    const auto endpoints = m_Server->GetEndpoints();
    std::fprintf(out, "iSCSI target listening on port %d\n", m_Server->GetPort());
    for (const auto& endpoint : endpoints) {
        std::string line = "listening on " + EndpointText(endpoint) + ":";
        const std::string base =
            "iscsi://" + UrlHost(endpoint) + ":" + std::to_string(endpoint.port);
        line += " " + base;
        std::fprintf(out, "%s\n", line.c_str());
    }
    // Units are listed once, under the first endpoint, and not again for each address; the lines
    // above give the other bases to put in its place. The call to front needs at least one
    // endpoint.
    const auto& first = endpoints.front();
    const std::string base = "iscsi://" + UrlHost(first) + ":" + std::to_string(first.port);
    for (const auto& [key, item] : m_Exports) {
        for (const auto& [lun, unit] : item.units) {
            const std::uint64_t size = SizeOf(unit);
            std::fprintf(out, "%s/%s/%lu %s, %d-byte blocks, %s, %s\n", base.c_str(),
                         item.target->GetTargetName().c_str(), lun, SizeText(size).c_str(),
                         unit.spec.blockSize, unit.spec.readOnly ? "read-only" : "read-write",
                         Backing(unit.spec).c_str());
        }
    }
    auto chapText = [](const iscsilib::target::SChapSettings& chap) {
        return std::string(chap.IsMutual() ? "mutual CHAP" : "CHAP");
    };
    for (const auto& spec : m_Options.targets) {
        std::string line;
        if (spec.chap.IsEnabled()) {
            line = chapText(spec.chap);
        }
        // Adds one part to the line, with "; " before it only when something is already there, and
        // skips empty lists. A target with CHAP and two patterns gives "CHAP; initiators a b"; one
        // without guards leaves the line empty and is not printed.
        auto add = [&line](const std::string& what, const std::vector<std::string>& items) {
            if (items.empty()) {
                return;
            }
            line += line.empty() ? "" : "; ";
            line += what;
            for (const auto& item : items) {
                line += " " + item;
            }
        };
        add("initiators", spec.access.GetNamePatterns());
        add("addresses", spec.access.GetAddressPrefixes());
        if (!line.empty()) {
            std::fprintf(out, "target %s: %s\n", spec.name.c_str(), line.c_str());
        }
    }
    if (m_Options.server.discoveryChap.IsEnabled()) {
        std::fprintf(out, "discovery: %s\n", chapText(m_Options.server.discoveryChap).c_str());
    }
    // Output to a pipe or a file is buffered, so without the flush a program waiting for these
    // lines might not see them while the host runs.
    std::fflush(out);
}

// Writes at most one warning, and none when every target has CHAP or an access list. Like the
// listing it needs the running server, for the addresses and ports really in use.
void CHost::WarnUnauthenticated() const {
    const auto endpoints = m_Server->GetEndpoints();
    std::string places;
    std::vector<int> ports;
    for (const auto& endpoint : endpoints) {
        const std::string place = endpoint.address == "0.0.0.0" ? "every IPv4 address"
                                  : endpoint.address == "::"    ? "every IPv6 address"
                                                                : endpoint.address;
        places += (places.empty() ? "" : " and ") + place;
        // Several addresses often share a port, and each port is named once: IPv4 and IPv6
        // wildcards on 3260 give "every IPv4 address and every IPv6 address" but just "port 3260".
        if (std::find(ports.begin(), ports.end(), endpoint.port) == ports.end()) {
            ports.push_back(endpoint.port);
        }
    }
    std::string portText;
    for (int port : ports) {
        portText += (portText.empty() ? "port " : " or ") + std::to_string(port);
    }
    // A target is open when neither CHAP nor an access list guards it; each is named with
    // what anyone may do with it: read, or read and write.
    std::string open;
    std::size_t openCount = 0;
    for (const auto& spec : m_Options.targets) {
        if (spec.chap.IsEnabled() || !spec.access.IsEmpty()) {
            continue;
        }
        const bool writable = std::any_of(spec.luns.begin(), spec.luns.end(),
                                          [](const SLunSpec& lun) { return !lun.readOnly; });
        open += (open.empty() ? "" : ", ") + spec.name + (writable ? "" : " (read-only)");
        ++openCount;
    }
    if (openCount == 0) {
        return;
    }
    // The warning speaks for the open targets together, so one writable unit in one of them is
    // enough for "read and write". Guarded targets do not count, whatever their units allow.
    const bool anyWritable =
        std::any_of(m_Options.targets.begin(), m_Options.targets.end(), [](const STargetSpec& t) {
            return !t.chap.IsEnabled() && t.access.IsEmpty() &&
                   std::any_of(t.luns.begin(), t.luns.end(),
                               [](const SLunSpec& lun) { return !lun.readOnly; });
        });
    const char* what = anyWritable ? "read and write" : "read";
    // When all targets are open, naming them would add nothing, so the general text is used;
    // otherwise the open ones are listed by name, to set them apart from the guarded ones.
    if (openCount == m_Options.targets.size()) {
        std::fprintf(stderr,
                     "iscsi-target: warning: no authentication, listening on %s: anyone who can "
                     "reach %s can %s these units.\n",
                     places.c_str(), portText.c_str(), what);
    } else {
        std::fprintf(stderr,
                     "iscsi-target: warning: no authentication for %s: anyone who can reach %s "
                     "can %s its units.\n",
                     open.c_str(), portText.c_str(), what);
    }
}

// Finds the target in whatever case the client wrote its name. The reference points into the map,
// so it holds until that entry is erased, and callers keep m_Mutex for as long as they use it.
CHost::SExport& CHost::FindExport(const std::string& name) {
    const auto it = m_Exports.find(Lower(name));
    if (it == m_Exports.end()) {
        throw std::runtime_error("no target " + name);
    }
    return it->second;
}

// Takes the unit out of its target and waits until the library reports it released. False means
// that kRemoveWait ran out first: the removal has not been undone, it is merely unfinished, and
// the host no longer lists the unit as its own.
bool CHost::RemoveUnit(SExport& item, unsigned long lun) {
    struct SDone {
        std::mutex mutex;
        std::condition_variable released;
        bool done = false;
    };
    // Shared and captured by value because the callback may come after the wait has timed out and
    // this function has returned; locals captured by reference would be gone by then.
    auto done = std::make_shared<SDone>();
    item.target->RemoveLun(lun, [done] {
        std::lock_guard<std::mutex> lock(done->mutex);
        done->done = true;
        done->released.notify_all();
    });
    item.units.erase(lun);  // the unit itself goes with the library's last reference
    std::unique_lock<std::mutex> lock(done->mutex);
    // The predicate covers a callback that ran before the wait began, whose notification nobody
    // heard. The caller holds m_Mutex all this time, so the callback must touch nothing but this
    // small state: one that took m_Mutex would block until the wait gave up.
    return done->released.wait_for(lock, kRemoveWait, [&done] { return done->done; });
}

// Attaching comes first because it may throw; the map then still shows only what the target really
// has.
void CHost::AddUnit(SExport& item, unsigned long lun, SUnit unit) {
    Attach(item, lun, unit);
    item.units[lun] = std::move(unit);
}

void CHost::Attach(SExport& item, unsigned long lun, const SUnit& unit) {
    const auto access = unit.spec.readOnly ? CIscsiTarget::ELunAccess::ReadOnly
                                           : CIscsiTarget::ELunAccess::ReadWrite;
    if (unit.async) {
        // The target wraps an asynchronous unit itself, under the next free number, which is
        // lun when the LUNs before it are taken (as the configuration and add-lun ask).
        const unsigned long added =
            item.target->AddLunDevice(unit.async, access, unit.spec.identity);
        // The library chooses the number, so a wrong one shows only afterwards and has to be
        // undone. With LUNs 0 to 2 taken and 5 asked for, it adds the unit as 3; that is removed
        // again and the error names 3 as the number to use.
        if (added != lun) {
            item.target->RemoveLun(added);
            throw std::runtime_error("an asynchronous unit can be added only as the next LUN, " +
                                     std::to_string(added));
        }
        return;
    }
    item.target->AddLunDeviceAt(lun, unit.device, access, unit.spec.identity);
}

// The bare devices are asked first: a file unit running on io_uring has no synchronous device, so
// going by that pointer alone would miss its size.
std::uint64_t CHost::SizeOf(const SUnit& unit) {
    if (unit.ram) {
        return unit.ram->GetSize();
    }
    if (unit.file) {
        return unit.file->GetSize();
    }
    return unit.device ? unit.device->GetSize() : 0;
}

// Parses the stored arguments again, so that the files they name are read afresh. The mutex is
// taken only afterwards, which lets statistics and other requests go on while the files are read.
json CHost::Reload() {
    // Parsed into a copy: a file with errors changes nothing.
    std::vector<const char*> argv{"iscsi-target"};
    for (const auto& arg : m_Args) {
        argv.push_back(arg.c_str());
    }
    SHostOptions next = ParseHostOptions(static_cast<int>(argv.size()), argv.data());
    std::lock_guard<std::mutex> lock(m_Mutex);
    return Apply(next);
}

// Brings the running targets in line with the new options; the caller holds m_Mutex. The first
// pass only compares and opens, so an exception there leaves the service as it was. Then old
// targets go, new ones are registered, kept ones are adjusted, and the rest of the options is
// taken over. The answer lists what was done and what was not.
json CHost::Apply(const SHostOptions& next) {
    json result = {{"added-targets", json::array()}, {"removed-targets", json::array()},
                   {"added-luns", json::array()},    {"removed-luns", json::array()},
                   {"resized-luns", json::array()},  {"changed-auth", json::array()},
                   {"not-applied", json::array()},   {"still-draining", json::array()}};
    // Everything that can fail is opened first, before anything changes: new targets with
    // their units, and new units of kept targets.
    std::map<std::string, SExport> added;
    // For kept targets, the first pass sorts each LUN into one of three cases: unchanged, and then
    // noted nowhere; a RAM unit with a new size, noted in resized; or new or different, opened and
    // held here until the old unit has gone.
    std::map<std::string, std::map<unsigned long, SUnit>> newUnits;  // of kept targets
    std::map<std::string, std::map<unsigned long, std::uint64_t>> resized;
    for (const auto& spec : next.targets) {
        const std::string key = Lower(spec.name);
        const auto running = m_Exports.find(key);
        if (running == m_Exports.end()) {
            added.emplace(key, MakeExport(spec, true));
            continue;
        }
        // Taking such a target over silently would replace the units somebody gave it by hand, so
        // the whole reload is refused, before anything has changed.
        if (!running->second.fromConfig) {
            throw CConfigError("target " + spec.name +
                               " was added with iscsi-target ctl: remove it before the "
                               "configuration may define it");
        }
        // Units are matched by position, not by path. If the file listed A, B and C and B is
        // deleted, C is now compared with the running LUN 1, differs and is opened there, while
        // LUN 2 is removed later.
        for (std::size_t i = 0; i < spec.luns.size(); ++i) {
            const SLunSpec& lun = spec.luns[i];
            const auto number = static_cast<unsigned long>(i);
            const auto unit = running->second.units.find(number);
            if (unit != running->second.units.end()) {
                const SLunSpec& old = unit->second.spec;
                // Size is left out here on purpose and tested on its own below, since a RAM unit
                // that differs in nothing else can be resized in place instead of being replaced.
                const bool sameUnit = old.kind == lun.kind && old.path == lun.path &&
                                      old.blockSize == lun.blockSize &&
                                      old.readOnly == lun.readOnly &&
                                      SameIdentity(old.identity, lun.identity);
                if (sameUnit && old.size == lun.size) {
                    continue;
                }
                if (sameUnit && lun.kind == SLunSpec::EKind::Ram) {
                    resized[key][number] = lun.size;  // a RAM unit keeps its data
                    continue;
                }
            }
            // The unit it replaces is still serving at this point, so for a while both are open;
            // for a file, that means the same path may be open twice.
            SUnit opened = OpenUnit(lun);
            opened.fromConfig = true;
            newUnits[key].emplace(number, std::move(opened));
        }
    }
    // Nothing can fail from here on but the library's own refusals, which are reported.
    for (auto it = m_Exports.begin(); it != m_Exports.end();) {
        const bool kept =
            std::any_of(next.targets.begin(), next.targets.end(),
                        [&it](const STargetSpec& spec) { return Lower(spec.name) == it->first; });
        // Targets added by a control request are not marked as from the configuration, so their
        // absence from the file does not remove them.
        if (kept || !it->second.fromConfig) {
            ++it;
            continue;
        }
        // The name is copied because it is still needed for the answer, while the entry is erased
        // just after. Erasing hands back the next iterator, which is why the loop header does not
        // advance.
        const std::string name = it->second.target->GetTargetName();
        m_Server->UnregisterTarget(name);
        result["removed-targets"].push_back(name);
        it = m_Exports.erase(it);
    }
    for (const auto& spec : next.targets) {
        const std::string key = Lower(spec.name);
        auto found = added.find(key);
        if (found != added.end()) {
            m_Server->RegisterTarget(found->second.target);
            m_Exports.emplace(key, std::move(found->second));
            result["added-targets"].push_back(spec.name);
            continue;
        }
        // This lookup finds its entry: a target that is not in added was running in the first
        // pass, and the removal above spares those the new options still name.
        SExport& item = m_Exports.at(key);
        const std::string name = item.target->GetTargetName();
        // Units beyond the file's list, and those replaced, go first; replacements take their
        // LUN once the old unit is released.
        std::vector<unsigned long> gone;
        // The numbers are gathered first because RemoveUnit erases from the very map this loop
        // walks. Units added by a control request lack the mark and are left alone.
        for (const auto& [lun, unit] : item.units) {
            if (unit.fromConfig && (lun >= spec.luns.size() || newUnits[key].count(lun) != 0)) {
                gone.push_back(lun);
            }
        }
        for (unsigned long lun : gone) {
            if (!RemoveUnit(item, lun)) {
                result["still-draining"].push_back(name + "/" + std::to_string(lun));
            }
            // A replaced unit is not reported as removed: it shows up under added-luns once its
            // successor is in place.
            if (newUnits[key].count(lun) == 0) {
                result["removed-luns"].push_back(name + "/" + std::to_string(lun));
            }
        }
        // The map goes through the LUNs in ascending order, so several new asynchronous units at
        // the end of a target each meet the next free number. A unit that fails is reported and
        // the remaining ones still get their turn.
        for (auto& [lun, unit] : newUnits[key]) {
            try {
                AddUnit(item, lun, std::move(unit));
                result["added-luns"].push_back(name + "/" + std::to_string(lun));
            } catch (const std::exception& e) {
                result["not-applied"].push_back(name + "/" + std::to_string(lun) + ": " + e.what());
            }
        }
        for (const auto& [lun, size] : resized[key]) {
            SUnit& unit = item.units.at(lun);
            try {
                unit.ram->Resize(size);
                // The stored spec is renewed only after the resize has worked. Without it the next
                // reload would compare with the old size and resize again; after a failure, the
                // difference stays and the next reload tries once more.
                unit.spec = spec.luns[lun];
                item.target->NoteResized(lun);
                result["resized-luns"].push_back(name + "/" + std::to_string(lun));
            } catch (const std::exception& e) {
                result["not-applied"].push_back(name + "/" + std::to_string(lun) + ": " + e.what());
            }
        }
        // Files may have grown outside: their units say so now.
        for (auto& [lun, unit] : item.units) {
            if (unit.file) {
                // The size is taken before the refresh so that the target is told only of real
                // changes; a file that did not grow or shrink gives no entry in the answer.
                const std::uint64_t before = unit.file->GetSize();
                try {
                    unit.file->Refresh();
                } catch (const std::exception&) {
                    continue;  // the unit keeps the size it had
                }
                if (unit.file->GetSize() != before) {
                    item.target->NoteResized(lun);
                    result["resized-luns"].push_back(name + "/" + std::to_string(lun));
                }
            }
        }
        // Compares with what the target uses now, not with the last options, so a reload also puts
        // back settings that set-auth had changed since.
        if (!SameChap(item.target->GetChap(), spec.chap) ||
            !SameAccess(item.target->GetAccessList(), spec.access)) {
            item.target->SetChap(spec.chap);
            item.target->SetAccessList(spec.access);
            result["changed-auth"].push_back(name);
        }
    }
    // Here the stored options stand for the running state, which works because SetAuth updates
    // them whenever it changes the discovery settings.
    if (!SameChap(m_Options.server.discoveryChap, next.server.discoveryChap)) {
        m_Server->SetDiscoveryChap(next.server.discoveryChap);
        result["changed-auth"].push_back("discovery");
    }
    // Must run before m_Options is replaced below. As the running values of these settings are
    // kept there, an option that waits for a restart is reported again at each reload until then.
    for (const auto& option : RestartOnly(m_Options, next)) {
        result["not-applied"].push_back("--" + option + " changes at the next start only");
    }
    iscsilib::logging::SetLevel(next.logLevel);
    // What the file does not govern stays as it runs.
    SHostOptions applied = next;
    // The server settings are put back as a whole, and then the one field among them that was
    // really applied is taken from the new options.
    applied.server = m_Options.server;
    applied.server.discoveryChap = next.server.discoveryChap;
    applied.controlPath = m_Options.controlPath;
    applied.metricsAddress = m_Options.metricsAddress;
    applied.metricsPort = m_Options.metricsPort;
    m_Options = std::move(applied);
    return result;
}

// Joins two sources: the library's list says which LUNs exist and how they stand, the host's own
// map adds where each unit came from. The caller holds m_Mutex.
json CHost::ListTargets() const {
    json targets = json::array();
    std::map<std::string, std::size_t> sessions;
    for (const auto& session : m_Server->GetSessions()) {
        // Counts each session that names the target, whatever its type, where the metric of
        // Metrics counts normal ones only. The key is in lower case to match that of m_Exports.
        ++sessions[Lower(session.targetName)];
    }
    for (const auto& [key, item] : m_Exports) {
        const auto chap = item.target->GetChap();
        const auto access = item.target->GetAccessList();
        json luns = json::array();
        for (const auto& info : item.target->GetLuns()) {
            const auto unit = item.units.find(info.Lun);
            json entry = {{"lun", info.Lun},
                          {"size", info.Device ? info.Device->GetSize() : 0},
                          {"block-size", info.Device ? info.Device->GetBlockSize() : 0},
                          {"read-only", info.Access == CIscsiTarget::ELunAccess::ReadOnly},
                          {"removing", info.Removing}};
            // A unit being removed has already left the host's map but may still be in the
            // library's list, so its entry comes with "removing" and without backing or spec.
            if (unit != item.units.end()) {
                entry["backing"] = Backing(unit->second.spec);
                entry["spec"] = unit->second.spec.text;
            }
            luns.push_back(entry);
        }
        targets.push_back({{"name", item.target->GetTargetName()},
                           {"luns", luns},
                           {"chap", chap.IsMutual()    ? "mutual"
                                    : chap.IsEnabled() ? "one-way"
                                                       : ""},
                           {"initiators", access.GetNamePatterns()},
                           {"addresses", access.GetAddressPrefixes()},
                           {"sessions", sessions[key]},
                           {"from-config", item.fromConfig}});
    }
    return targets;
}

// Serves both the sessions and the connections command, since each session carries its connections
// with it. The tsih given here is the number that close-session expects.
json CHost::ListSessions() const {
    json sessions = json::array();
    for (const auto& session : m_Server->GetSessions()) {
        json connections = json::array();
        for (const auto& connection : session.connections) {
            connections.push_back({{"cid", connection.cid},
                                   {"local", connection.localAddress},
                                   {"peer", connection.peerAddress}});
        }
        json parameters = json::object();
        for (const auto& [key, value] : session.parameters) {
            parameters[key] = value;
        }
        using EKind = CIscsiServer::ESessionKind;
        // A session that is neither normal nor discovery is shown as "login".
        sessions.push_back({{"tsih", session.tsih},
                            {"isid", session.isid},
                            {"initiator", session.initiatorName},
                            {"target", session.targetName},
                            {"type", session.type == EKind::Normal      ? "normal"
                                     : session.type == EKind::Discovery ? "discovery"
                                                                        : "login"},
                            {"login-time", TimeText(session.loginTime)},
                            {"parameters", parameters},
                            {"connections", connections},
                            {"commands-in-flight", session.commandsInFlight},
                            {"counters", CountersJson(session.counters)}});
    }
    return sessions;
}

json CHost::Counters() const {
    const auto stats = m_Server->GetStats();
    json refused = json::object();
    for (const auto& [status, count] : stats.loginsRefused) {
        // JSON keys are strings, so the status becomes hexadecimal text: 513 turns into "0x0201".
        // That is six characters and the terminator, which fits the eight bytes.
        char code[8];
        std::snprintf(code, sizeof(code), "0x%04x", status);
        refused[code] = count;
    }
    json luns = json::array();
    for (const auto& [key, item] : m_Exports) {
        for (const auto& info : item.target->GetLuns()) {
            luns.push_back({{"target", item.target->GetTargetName()},
                            {"lun", info.Lun},
                            {"counters", CountersJson(info.Counters)}});
        }
    }
    return {{"connections", stats.connections},
            {"sessions", stats.sessions},
            {"commands-in-flight", stats.commandsInFlight},
            {"data-bytes", stats.dataBytes},
            {"unmapped-bytes", stats.unmappedBytes},
            {"logins-refused", refused},
            {"luns", luns}};
}

// RAM units take a new size, and file units either take one or, with none given, read the size the
// file has now. The target is told after the device has changed, and the answer is read back from
// the device instead of repeating the request.
json CHost::Resize(const std::string& target, unsigned long lun, const std::string& size) {
    SExport& item = FindExport(target);
    const auto unit = item.units.find(lun);
    if (unit == item.units.end()) {
        throw std::runtime_error("no LUN " + std::to_string(lun) + " in " + target);
    }
    if (unit->second.ram) {
        unit->second.ram->Resize(ParseByteCount(size, "size " + size));
        // Keeps the stored spec equal to the running size. The next reload then notices when the
        // configuration asks for another size, and returns a configured unit to it.
        unit->second.spec.size = unit->second.ram->GetSize();
    } else if (!unit->second.file) {
        throw std::runtime_error("only RAM and file units are resized here");
    } else if (size.empty()) {
        unit->second.file->Refresh();  // the file was resized outside
    } else {
        unit->second.file->Resize(ParseByteCount(size, "size " + size));
    }
    item.target->NoteResized(lun);
    return {{"size", SizeOf(unit->second)}};
}

json CHost::SetAuth(const std::string& target, const std::string& path) {
    // Loaded before anything is looked up or set, so a file that cannot be read or parsed leaves
    // all settings as they were.
    const STargetAuth auth = LoadAuthFile(path);
    if (target == "discovery") {
        if (auth.setAccess) {
            throw std::runtime_error("discovery has no access list: each target's list applies");
        }
        if (auth.setChap) {
            m_Server->SetDiscoveryChap(auth.chap);
            // Apply compares the discovery settings with m_Options, so this copy has to follow, or
            // a reload would miss that they differ from the file.
            m_Options.server.discoveryChap = auth.chap;
        }
        return json::object();
    }
    SExport& item = FindExport(target);
    // The two flags are independent: a file that gives only CHAP leaves the access list as it is,
    // and the other way round. The answer names the kind of CHAP and the lists, but no user or
    // secret.
    if (auth.setChap) {
        item.target->SetChap(auth.chap);
    }
    if (auth.setAccess) {
        item.target->SetAccessList(auth.access);
    }
    const auto chap = item.target->GetChap();
    return {{"chap", chap.IsMutual()    ? "mutual"
                     : chap.IsEnabled() ? "one-way"
                                        : ""},
            {"initiators", item.target->GetAccessList().GetNamePatterns()},
            {"addresses", item.target->GetAccessList().GetAddressPrefixes()}};
}

// Carries out one request and returns either "ok" true with a result or "ok" false with an error
// text. Failures in the helpers arrive here as exceptions, so they need not build answers
// themselves.
json CHost::Control(const json& request) {
    try {
        const std::string command = Need(request, "command");
        // Has to be handled before the lock below, because Reload takes the same mutex itself and
        // std::mutex must not be locked twice by one thread.
        if (command == "reload") {
            return {{"ok", true}, {"result", Reload()}};
        }
        // Held for the whole command, so that looking up a target and changing it are one step to
        // other requests, StatsLine and Metrics. A remove-lun that waits for its unit keeps them
        // waiting too.
        std::lock_guard<std::mutex> lock(m_Mutex);
        json result = json::object();
        if (command == "targets") {
            result = ListTargets();
        } else if (command == "sessions" || command == "connections") {
            result = ListSessions();
        } else if (command == "stats") {
            result = Counters();
        } else if (command == "close-session") {
            if (!request.contains("tsih") || !request.at("tsih").is_number_unsigned()) {
                throw std::runtime_error("the request has no \"tsih\" number");
            }
            const auto tsih = request.at("tsih").get<unsigned int>();
            // The range is tested before the cast to 16 bits, which would otherwise turn 65537
            // into 1 and close somebody else's session.
            if (tsih > 0xffff || !m_Server->CloseSession(static_cast<unsigned short>(tsih))) {
                throw std::runtime_error("no session " + std::to_string(tsih));
            }
        } else if (command == "add-target") {
            STargetSpec spec;
            spec.name = Need(request, "name");
            iscsilib::target::CIscsiTarget::CheckName(spec.name);
            if (m_Exports.count(Lower(spec.name)) != 0) {
                throw std::runtime_error("target " + spec.name + " exists");
            }
            if (request.contains("luns")) {
                for (const auto& lun : request.at("luns")) {
                    spec.luns.push_back(
                        ParseLunSpec(lun.get<std::string>(), "--lun " + lun.get<std::string>()));
                }
            }
            // All units are opened before the target is registered, so a bad one among them
            // refuses the request with nothing to take back. The false marks the target as not
            // from the configuration, which is what shields it from removal by a reload.
            SExport item = MakeExport(spec, false);
            m_Server->RegisterTarget(item.target);
            m_Exports.emplace(Lower(spec.name), std::move(item));
        } else if (command == "remove-target") {
            SExport& item = FindExport(Need(request, "name"));
            // A copy, since the item belongs to the map entry that is erased two lines on.
            const std::string name = item.target->GetTargetName();
            m_Server->UnregisterTarget(name);
            m_Exports.erase(Lower(name));
        } else if (command == "add-lun") {
            SExport& item = FindExport(Need(request, "target"));
            const std::string text = Need(request, "spec");
            // Opened before a number is chosen: a unit that cannot be opened fails the request
            // while the target is still untouched.
            SUnit unit = OpenUnit(ParseLunSpec(text, "--lun " + text));
            unsigned long lun = 0;
            if (request.contains("lun")) {
                lun = NeedLun(request);
            } else {
                // Takes the number after the highest one and does not fill gaps: with LUNs 0, 1
                // and 4 the new unit becomes 5.
                lun = item.units.empty() ? 0 : item.units.rbegin()->first + 1;
                const auto luns = item.target->GetLuns();  // units being removed count too
                if (!luns.empty()) {
                    // If LUN 5 has left the host's map but is still being released, the library
                    // lists it and the new unit becomes 6. This relies on the last entry of that
                    // list having the highest number.
                    lun = std::max(lun, luns.back().Lun + 1);
                }
            }
            AddUnit(item, lun, std::move(unit));
            result = {{"lun", lun}};
        } else if (command == "remove-lun") {
            SExport& item = FindExport(Need(request, "target"));
            const unsigned long lun = NeedLun(request);
            if (item.units.count(lun) == 0) {
                throw std::runtime_error("no LUN " + std::to_string(lun) + " in " +
                                         item.target->GetTargetName());
            }
            // "released" false still goes out with "ok" true: the removal was accepted, but
            // commands were running on the unit when the wait ended.
            result = {{"released", RemoveUnit(item, lun)}};
        } else if (command == "resize") {
            // Leaving out the size is a request of its own and is passed on as an empty string, by
            // which Resize knows to refresh a file unit.
            result = Resize(Need(request, "target"), NeedLun(request),
                            request.contains("size") ? Need(request, "size") : std::string());
        } else if (command == "set-auth") {
            result = SetAuth(Need(request, "target"), Need(request, "file"));
        } else {
            throw std::runtime_error("unknown command " + command);
        }
        return {{"ok", true}, {"result", result}};
    } catch (const std::exception& e) {
        return {{"ok", false}, {"error", e.what()}};
    }
}

// A reload may change the interval, hence the lock, and a caller that keeps an old value would
// miss the change.
int CHost::StatsSeconds() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    return m_Options.statsSeconds;
}

// Rates cover the time since the previous call, which left its totals in m_StatsBase. Each call
// therefore starts a new interval, and a second caller would cut short the interval of the first.
std::string CHost::StatsLine() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    const double now =
        std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
    // The first call has no earlier one to measure from, so the configured interval stands in for
    // the elapsed time. The steady clock is used because setting the system time does not move it.
    const double seconds = m_StatsBase.at == 0 ? m_Options.statsSeconds : now - m_StatsBase.at;
    SStatsBase totals;
    // Relaxed loads are enough for figures that are only displayed. The four values are read one
    // after another, so they may be a few commands apart.
    totals.reads = m_Counters->reads.load(std::memory_order_relaxed);
    totals.writes = m_Counters->writes.load(std::memory_order_relaxed);
    totals.readBytes = m_Counters->readBytes.load(std::memory_order_relaxed);
    totals.writtenBytes = m_Counters->writtenBytes.load(std::memory_order_relaxed);
    totals.at = now;
    // Adding 0.5 before the cut to a whole number rounds to the nearest: 1004 reads in 10 seconds
    // give 100, 1006 give 101. An elapsed time of zero gives 0 instead of a division.
    auto rate = [seconds](std::uint64_t amount) {
        return static_cast<unsigned long long>(seconds > 0 ? amount / seconds + 0.5 : 0);
    };
    const CIscsiServer::SStats stats = m_Server->GetStats();
    // What the RAM units hold now: written pages less those unmapped since.
    std::uint64_t resident = 0;
    for (const auto& [key, item] : m_Exports) {
        for (const auto& [lun, unit] : item.units) {
            if (unit.ram) {
                resident += unit.ram->GetResidentBytes();
            }
        }
    }
    char line[512];
    std::snprintf(line, sizeof(line),
                  "stats: connections %ld, sessions %zu, reads %llu/s %llu bytes/s, writes "
                  "%llu/s %llu bytes/s, commands in flight %zu, unmapped %llu bytes, RAM units "
                  "resident %llu bytes",
                  stats.connections, stats.sessions, rate(totals.reads - m_StatsBase.reads),
                  rate(totals.readBytes - m_StatsBase.readBytes),
                  rate(totals.writes - m_StatsBase.writes),
                  rate(totals.writtenBytes - m_StatsBase.writtenBytes), stats.commandsInFlight,
                  stats.unmappedBytes, static_cast<unsigned long long>(resident));
    // Stored last, after the differences have been formed from the old base.
    m_StatsBase = totals;
    return line;
}

// Writes the whole answer in the Prometheus text format. The lock is held throughout, so that no
// target or unit comes or goes between one family and the next.
std::string CHost::Metrics() {
    std::lock_guard<std::mutex> lock(m_Mutex);
    std::ostringstream out;
    // Backslash, double quote and newline are the characters the format requires to be escaped in
    // a label value; one left as it is could end the label early and spoil the page for the
    // reader.
    auto escape = [](const std::string& text) {
        std::string escaped;
        for (const char c : text) {
            if (c == '\\' || c == '"') {
                escaped += '\\';
                escaped += c;
            } else if (c == '\n') {
                escaped += "\\n";
            } else {
                escaped += c;
            }
        }
        return escaped;
    };
    // The format wants these two lines once per metric name, ahead of its samples, so this is
    // called before the loops and not inside them.
    auto family = [&out](const char* name, const char* type, const char* help) {
        out << "# HELP " << name << ' ' << help << "\n# TYPE " << name << ' ' << type << '\n';
    };
    const CIscsiServer::SStats stats = m_Server->GetStats();
    family("iscsi_connections", "gauge", "Connections being served.");
    out << "iscsi_connections " << stats.connections << '\n';
    family("iscsi_sessions", "gauge", "Sessions, logging in or logged in.");
    out << "iscsi_sessions " << stats.sessions << '\n';
    family("iscsi_commands_in_flight", "gauge", "Commands accepted and not answered yet.");
    out << "iscsi_commands_in_flight " << stats.commandsInFlight << '\n';
    family("iscsi_data_bytes", "gauge", "Command data held in memory.");
    out << "iscsi_data_bytes " << stats.dataBytes << '\n';
    family("iscsi_unmapped_bytes_total", "counter", "Bytes the units gave back.");
    out << "iscsi_unmapped_bytes_total " << stats.unmappedBytes << '\n';
    family("iscsi_logins_refused_total", "counter", "Logins answered with a failure status.");
    for (const auto& [status, count] : stats.loginsRefused) {
        const std::string reason =
            iscsilib::CLoginExc(static_cast<iscsilib::CLoginExc::EStatus>(status)).what();
        char code[8];
        std::snprintf(code, sizeof(code), "0x%04x", status);
        out << "iscsi_logins_refused_total{status=\"" << code << "\",reason=\"" << escape(reason)
            << "\"} " << count << '\n';
    }
    // Sessions per target, from the list of sessions.
    std::map<std::string, std::size_t> sessions;
    for (const auto& session : m_Server->GetSessions()) {
        // Discovery sessions and those still logging in are left out, so the sum over the targets
        // may be lower than iscsi_sessions.
        if (session.type == CIscsiServer::ESessionKind::Normal) {
            ++sessions[Lower(session.targetName)];
        }
    }
    family("iscsi_target_sessions", "gauge", "Normal sessions logged in to the target.");
    for (const auto& [key, item] : m_Exports) {
        // Looking up a missing key gives zero, so a target without sessions still has its line
        // instead of vanishing from the graphs.
        out << "iscsi_target_sessions{target=\"" << escape(item.target->GetTargetName()) << "\"} "
            << sessions[key] << '\n';
    }
    struct SRow {
        std::string labels;
        iscsilib::target::SIoCounters counters;
        std::uint64_t size;
    };
    // The units are read once into rows because the format keeps all samples of a metric together,
    // while the data comes unit by unit. It also means that all families show the same moment for
    // a given unit.
    std::vector<SRow> rows;
    for (const auto& [key, item] : m_Exports) {
        for (const auto& info : item.target->GetLuns()) {
            rows.push_back({"target=\"" + escape(item.target->GetTargetName()) + "\",lun=\"" +
                                std::to_string(info.Lun) + "\"",
                            info.Counters, info.Device ? info.Device->GetSize() : 0});
        }
    }
    // Writes one family with a line for each unit; the last argument picks the value out of the
    // row. It is a generic parameter since the values differ in type.
    auto each = [&](const char* name, const char* type, const char* help, auto value) {
        family(name, type, help);
        for (const SRow& row : rows) {
            out << name << '{' << row.labels << "} " << value(row) << '\n';
        }
    };
    each("iscsi_lun_size_bytes", "gauge", "Size of the unit.",
         [](const SRow& row) { return row.size; });
    each("iscsi_lun_commands_total", "counter", "SCSI commands answered.",
         [](const SRow& row) { return row.counters.commands; });
    each("iscsi_lun_reads_total", "counter", "READ commands answered.",
         [](const SRow& row) { return row.counters.reads; });
    each("iscsi_lun_writes_total", "counter", "Commands that write, answered.",
         [](const SRow& row) { return row.counters.writes; });
    each("iscsi_lun_read_bytes_total", "counter", "Bytes read by initiators.",
         [](const SRow& row) { return row.counters.bytesRead; });
    each("iscsi_lun_written_bytes_total", "counter", "Bytes written by initiators.",
         [](const SRow& row) { return row.counters.bytesWritten; });
    each("iscsi_lun_errors_total", "counter", "Commands answered with a status other than GOOD.",
         [](const SRow& row) { return row.counters.errors; });
    each("iscsi_lun_commands_in_flight", "gauge", "Commands running on the unit.",
         [](const SRow& row) { return row.counters.inFlight; });
    family("iscsi_lun_latency_seconds", "histogram",
           "Time from a command's start to its answer, its Data-Out transfer left out.");
    for (const SRow& row : rows) {
        // Histogram buckets are cumulative in this format: each counts all commands up to its
        // bound. Separate counts of 3, 2 and 1 are written as 3, 5 and 6.
        std::uint64_t cumulative = 0;
        const auto& bounds = iscsilib::target::SIoCounters::kLatencyBoundsUs;
        for (std::size_t i = 0; i < row.counters.latency.size(); ++i) {
            cumulative += row.counters.latency[i];
            std::ostringstream le;
            // The bounds are in microseconds and the metric in seconds, so 1000 becomes 0.001. A
            // count beyond the last bound has no upper limit and goes under "+Inf".
            if (i < bounds.size()) {
                le << static_cast<double>(bounds[i]) / 1e6;
            } else {
                le << "+Inf";
            }
            out << "iscsi_lun_latency_seconds_bucket{" << row.labels << ",le=\"" << le.str()
                << "\"} " << cumulative << '\n';
        }
        out << "iscsi_lun_latency_seconds_sum{" << row.labels << "} "
            << static_cast<double>(row.counters.latencySumUs) / 1e6 << '\n';
        // The count is the running sum and not the commands counter, so it equals the last bucket,
        // as the format demands, even if the two counters differ at that instant.
        out << "iscsi_lun_latency_seconds_count{" << row.labels << "} " << cumulative << '\n';
    }
    return out.str();
}

}  // namespace iscsihost
