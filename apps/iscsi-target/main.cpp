// iscsi-target: the host program. It exports RAM and file units as iSCSI targets through one
// CIscsiServer until SIGINT or SIGTERM, then destroys the server and exits 0. Exit status 2:
// a bad argument; 1: the server could not start (no free port, say).
#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <vector>

#include "CountingAsyncLunDevice.h"
#include "CountingLunDevice.h"
#include "HostConfig.h"
#include "HostOptions.h"
#include "StateDirStore.h"
#include "iscsilib/AsyncFileLunDevice.h"
#include "iscsilib/FileLunDevice.h"
#include "iscsilib/IscsiServer.h"
#include "iscsilib/IscsiTarget.h"
#include "iscsilib/Logging.h"
#include "iscsilib/RamLunDevice.h"
#ifdef ISCSI_TARGET_HAVE_RBD
#include "RbdLunDevice.h"
#endif

namespace {

using iscsihost::SHostOptions;
using iscsilib::target::CIscsiServer;
using iscsilib::target::CIscsiTarget;

struct SExport {
    std::shared_ptr<CIscsiTarget> target;
    std::vector<unsigned long> luns;
    std::vector<std::shared_ptr<iscsilib::devices::CRamLunDevice>> ramUnits;  // for statistics
};

int BadConfig(const std::string& line) {
    std::fprintf(stderr, "iscsi-target: %s\n", line.c_str());
    return 2;
}

int BadArgument(const std::string& line) {
    std::fprintf(stderr, "iscsi-target: %s\n%s", line.c_str(), iscsihost::HostUsage().c_str());
    return 2;
}

// The file unit on io_uring where the host and the kernel allow it, else on the pool.
std::shared_ptr<iscsilib::target::IAsyncLunDevice> OnIoUring(
    const SHostOptions& options, const std::shared_ptr<iscsilib::devices::CFileLunDevice>& file) {
    if (!options.ioUring) {
        return nullptr;
    }
    try {
        return std::make_shared<iscsilib::devices::CAsyncFileLunDevice>(file);
    } catch (const std::exception& e) {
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

// The cluster connection of the rbd: units, opened with the first of them.
struct SClusterHolder {
#ifdef ISCSI_TARGET_HAVE_RBD
    std::shared_ptr<iscsihost::CRbdCluster> cluster;
#endif
};

// Creates the targets and their units, each unit wrapped for counting.
std::vector<SExport> CreateExports(const SHostOptions& options,
                                   const std::shared_ptr<iscsihost::SIoCounters>& counters) {
    std::vector<SExport> exports;
    SClusterHolder rbd;
    for (const auto& spec : options.targets) {
        SExport item{std::make_shared<CIscsiTarget>(spec.name), {}, {}};
        try {
            item.target->SetChap(spec.chap);
        } catch (const std::exception& e) {
            throw iscsihost::CConfigError("target " + spec.name + ": " + e.what());
        }
        item.target->SetAccessList(spec.access);
        for (const auto& lun : spec.luns) {
            std::shared_ptr<iscsilib::target::ILunDevice> unit;
            std::shared_ptr<iscsilib::target::IAsyncLunDevice> async;
            try {
                if (lun.kind == iscsihost::SLunSpec::EKind::Ram) {
                    auto ram =
                        std::make_shared<iscsilib::devices::CRamLunDevice>(lun.size, lun.blockSize);
                    item.ramUnits.push_back(ram);
                    unit = std::move(ram);
                } else if (lun.kind == iscsihost::SLunSpec::EKind::Rbd) {
#ifdef ISCSI_TARGET_HAVE_RBD
                    if (!rbd.cluster) {
                        rbd.cluster = std::make_shared<iscsihost::CRbdCluster>(options.rbd);
                    }
                    async = std::make_shared<iscsihost::CRbdLunDevice>(rbd.cluster, lun.pool,
                                                                       lun.image, lun.blockSize);
#endif
                } else {
                    auto file = std::make_shared<iscsilib::devices::CFileLunDevice>(
                        lun.path, lun.blockSize,
                        lun.readOnly ? iscsilib::devices::CFileLunDevice::EOpen::ReadOnly
                                     : iscsilib::devices::CFileLunDevice::EOpen::ReadWrite);
                    unit = file;
                    async = OnIoUring(options, file);
                    // Initiators address whole blocks only: a partial last block is never read
                    // or written, which the host's user should hear of.
                    const unsigned long partial =
                        unit->GetSize() % static_cast<unsigned long>(lun.blockSize);
                    if (partial != 0) {
                        std::fprintf(stderr,
                                     "iscsi-target: warning: --lun %s: the last %lu bytes of the "
                                     "file are not a whole block of %d bytes and are left out.\n",
                                     lun.text.c_str(), partial, lun.blockSize);
                    }
                }
            } catch (const std::exception& e) {
                throw iscsihost::CArgumentError("bad argument --lun " + lun.text + ": " + e.what());
            }
            const auto access = lun.readOnly ? CIscsiTarget::ELunAccess::ReadOnly
                                             : CIscsiTarget::ELunAccess::ReadWrite;
            item.luns.push_back(
                async ? item.target->AddLunDevice(
                            std::make_shared<iscsihost::CCountingAsyncLunDevice>(async, counters),
                            access)
                      : item.target->AddLunDevice(
                            std::make_shared<iscsihost::CCountingLunDevice>(
                                unit, counters, static_cast<unsigned int>(lun.physicalBlockSize)),
                            access));
        }
        exports.push_back(std::move(item));
    }
    return exports;
}

// One line per target that has CHAP or an access list, and for discovery with CHAP.
void PrintProtection(const SHostOptions& options) {
    auto chapText = [](const iscsilib::target::SChapSettings& chap) {
        return std::string(chap.IsMutual() ? "mutual CHAP" : "CHAP");
    };
    for (const auto& spec : options.targets) {
        std::string line;
        if (spec.chap.IsEnabled()) {
            line = chapText(spec.chap);
        }
        auto add = [&line](const std::string& what, const std::vector<std::string>& items) {
            if (items.empty()) {
                return;
            }
            line += line.empty() ? "" : "; ";
            line += what;
            for (std::size_t i = 0; i < items.size(); ++i) {
                line += " " + items[i];
            }
        };
        add("initiators", spec.access.GetNamePatterns());
        add("addresses", spec.access.GetAddressPrefixes());
        if (!line.empty()) {
            std::printf("target %s: %s\n", spec.name.c_str(), line.c_str());
        }
    }
    if (options.server.discoveryChap.IsEnabled()) {
        std::printf("discovery: %s\n", chapText(options.server.discoveryChap).c_str());
    }
}

// "every IPv4 address", "every IPv6 address" or the address, for each endpoint, joined with
// "and"; and the ports, joined with "or".
std::string Places(const std::vector<CIscsiServer::SEndpoint>& endpoints) {
    std::string places;
    for (const auto& endpoint : endpoints) {
        const std::string place = endpoint.address == "0.0.0.0" ? "every IPv4 address"
                                  : endpoint.address == "::"    ? "every IPv6 address"
                                                                : endpoint.address;
        places += (places.empty() ? "" : " and ") + place;
    }
    return places;
}

std::string Ports(const std::vector<CIscsiServer::SEndpoint>& endpoints) {
    std::vector<int> ports;
    for (const auto& endpoint : endpoints) {
        if (std::find(ports.begin(), ports.end(), endpoint.port) == ports.end()) {
            ports.push_back(endpoint.port);
        }
    }
    std::string text;
    for (int port : ports) {
        text += (text.empty() ? "port " : " or ") + std::to_string(port);
    }
    return text;
}

// The address of the first endpoint in a URL: loopback for a wildcard, IPv6 in brackets.
std::string UrlHost(const CIscsiServer::SEndpoint& endpoint) {
    if (endpoint.address == "0.0.0.0") {
        return "127.0.0.1";
    }
    if (endpoint.address == "::") {
        return "[::1]";
    }
    return endpoint.address.find(':') == std::string::npos ? endpoint.address
                                                           : "[" + endpoint.address + "]";
}

// Without CHAP anywhere, the warning the host has always printed; otherwise one line naming the
// targets that anyone who reaches the port may log in to.
void WarnUnauthenticated(const SHostOptions& options,
                         const std::vector<CIscsiServer::SEndpoint>& endpoints) {
    std::string open;
    bool anyChap = options.server.discoveryChap.IsEnabled();
    for (const auto& spec : options.targets) {
        anyChap = anyChap || spec.chap.IsEnabled();
        if (!spec.chap.IsEnabled()) {
            open += (open.empty() ? "" : ", ") + spec.name;
        }
    }
    if (!anyChap) {
        std::fprintf(stderr,
                     "iscsi-target: warning: no authentication, listening on %s: anyone who can "
                     "reach %s can read and write these units.\n",
                     Places(endpoints).c_str(), Ports(endpoints).c_str());
    } else if (!open.empty()) {
        std::fprintf(stderr,
                     "iscsi-target: warning: no authentication for %s: anyone who can reach %s "
                     "and is not refused by an access list can read and write its units.\n",
                     open.c_str(), Ports(endpoints).c_str());
    }
}

class CStatsPrinter {
public:
    CStatsPrinter(const CIscsiServer& server,
                  std::shared_ptr<iscsihost::SIoCounters> counters,
                  const std::vector<SExport>& exports)
        : m_Server(server),
          m_Counters(std::move(counters)),
          m_Exports(exports),
          m_Last(std::chrono::steady_clock::now()) {}

    void Print() {
        const auto now = std::chrono::steady_clock::now();
        const double seconds = std::chrono::duration<double>(now - m_Last).count();
        m_Last = now;
        const std::uint64_t reads = m_Counters->reads.load(std::memory_order_relaxed);
        const std::uint64_t writes = m_Counters->writes.load(std::memory_order_relaxed);
        const std::uint64_t readBytes = m_Counters->readBytes.load(std::memory_order_relaxed);
        const std::uint64_t writtenBytes = m_Counters->writtenBytes.load(std::memory_order_relaxed);
        const CIscsiServer::SStats stats = m_Server.GetStats();
        auto rate = [seconds](std::uint64_t bytes) {
            return seconds > 0 ? bytes / seconds / 1e6 : 0.0;
        };
        // What the RAM units hold now: written pages less those unmapped since.
        std::uint64_t resident = 0;
        for (const auto& item : m_Exports) {
            for (const auto& ram : item.ramUnits) {
                resident += ram->GetResidentBytes();
            }
        }
        std::printf(
            "stats: connections %ld, sessions %zu, reads %llu (%.1f MB/s), writes %llu (%.1f "
            "MB/s), commands in flight %zu, unmapped %llu bytes, RAM units resident %llu bytes\n",
            stats.connections, stats.sessions, static_cast<unsigned long long>(reads - m_Reads),
            rate(readBytes - m_ReadBytes), static_cast<unsigned long long>(writes - m_Writes),
            rate(writtenBytes - m_WrittenBytes), stats.commandsInFlight, stats.unmappedBytes,
            static_cast<unsigned long long>(resident));
        std::fflush(stdout);
        m_Reads = reads;
        m_Writes = writes;
        m_ReadBytes = readBytes;
        m_WrittenBytes = writtenBytes;
    }

private:
    const CIscsiServer& m_Server;
    const std::shared_ptr<iscsihost::SIoCounters> m_Counters;
    const std::vector<SExport>& m_Exports;
    std::chrono::steady_clock::time_point m_Last;
    std::uint64_t m_Reads = 0;
    std::uint64_t m_Writes = 0;
    std::uint64_t m_ReadBytes = 0;
    std::uint64_t m_WrittenBytes = 0;
};

}  // namespace

int main(int argc, char** argv) {
    SHostOptions options;
    try {
        options = iscsihost::ParseHostOptions(argc, argv);
    } catch (const iscsihost::CConfigError& e) {
        return BadConfig(e.what());
    } catch (const iscsihost::CArgumentError& e) {
        return BadArgument(e.what());
    }
    if (options.help) {
        std::fputs(iscsihost::HostUsage().c_str(), stdout);
        return 0;
    }
    iscsilib::logging::SetLevel(options.logLevel);

    // Blocked before any thread starts, so every thread inherits the mask and the signals are
    // taken only by the sigwait below.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    // Persistent reservations kept through a restart: a damaged state is refused before
    // anything is served, so that no initiator sees a unit without the reservation it made.
    std::shared_ptr<iscsihost::CStateDirStore> states;
    if (!options.stateDir.empty()) {
        try {
            states = std::make_shared<iscsihost::CStateDirStore>(options.stateDir);
            states->CheckStates();
        } catch (const iscsihost::CStateError& e) {
            std::fprintf(stderr, "iscsi-target: %s\n", e.what());
            return 1;
        }
    }

    auto counters = std::make_shared<iscsihost::SIoCounters>();
    std::vector<SExport> exports;
    try {
        exports = CreateExports(options, counters);
    } catch (const iscsihost::CConfigError& e) {
        return BadConfig(e.what());
    } catch (const iscsihost::CArgumentError& e) {
        return BadArgument(e.what());
    }
    for (const auto& item : exports) {
        item.target->SetReservationStore(states);
    }

    std::unique_ptr<CIscsiServer> server;
    try {
        server = std::make_unique<CIscsiServer>(options.server);
        for (const auto& item : exports) {
            server->RegisterTarget(item.target);
        }
    } catch (const std::exception& e) {
        const std::string what = e.what();
        // Most often another program holds the port: say which option moves it.
        const char* hint = what.rfind("Unable to find free port", 0) == 0
                               ? " It is in use: choose another with --listen ADDR:PORT or "
                                 "--ports LOWER-UPPER."
                               : "";
        std::fprintf(stderr, "iscsi-target: %s%s\n", what.c_str(), hint);
        return 1;
    }
    const std::vector<CIscsiServer::SEndpoint> endpoints = server->GetEndpoints();
    const int port = server->GetPort();
    std::printf("iSCSI target listening on port %d\n", port);
    for (const auto& endpoint : endpoints) {
        const bool v6 = endpoint.address.find(':') != std::string::npos;
        std::printf(v6 ? "listening on [%s]:%d\n" : "listening on %s:%d\n",
                    endpoint.address.c_str(), endpoint.port);
    }
    for (const auto& item : exports) {
        for (unsigned long lun : item.luns) {
            std::printf("iscsi://%s:%d/%s/%lu\n", UrlHost(endpoints.front()).c_str(), port,
                        item.target->GetTargetName().c_str(), lun);
        }
    }
    PrintProtection(options);
    std::fflush(stdout);
    WarnUnauthenticated(options, endpoints);

    CStatsPrinter printer(*server, counters, exports);
    int stopSignal = 0;
    for (;;) {
        if (options.statsSeconds == 0) {
            if (sigwait(&stopSignals, &stopSignal) == 0) {
                break;
            }
            continue;
        }
        timespec interval{options.statsSeconds, 0};
        const int taken = sigtimedwait(&stopSignals, nullptr, &interval);
        if (taken > 0) {
            stopSignal = taken;
            break;
        }
        if (errno == EAGAIN) {
            printer.Print();
        }
    }
    std::fprintf(stderr, "iscsi-target: stopping on signal %d.\n", stopSignal);
    server.reset();
    return 0;
}
