// iscsi-target: the host program. It exports RAM and file units as iSCSI targets through one
// CIscsiServer until SIGINT or SIGTERM, then destroys the server and exits 0; SIGHUP reads the
// configuration again and applies the difference. Exit status 2: a bad argument; 1: the server
// could not start (no free port, say). "iscsi-target ctl ..." is the client of its control
// socket (Ctl.h).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <malloc.h>
#include <memory>
#include <pthread.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <systemd/sd-daemon.h>
#include <unistd.h>
#include <vector>

#include "ControlSocket.h"
#include "Ctl.h"
#include "Host.h"
#include "HostConfig.h"
#include "HostOptions.h"
#include "MetricsServer.h"
#include "iscsilib/Logging.h"

namespace {

using iscsihost::CHost;

int BadConfig(const std::string& line) {
    std::fprintf(stderr, "iscsi-target: %s\n", line.c_str());
    return 2;
}

int BadArgument(const std::string& line) {
    std::fprintf(stderr, "iscsi-target: %s\n%s", line.c_str(), iscsihost::HostUsage().c_str());
    return 2;
}

// True when standard error is the stream journald reads (it sets JOURNAL_STREAM to the
// stream's device and inode): the journal stamps every line itself.
bool LogsToJournal() {
    const char* stream = std::getenv("JOURNAL_STREAM");
    struct stat status {};
    if (stream == nullptr || ::fstat(STDERR_FILENO, &status) != 0) {
        return false;
    }
    unsigned long long device = 0;
    unsigned long long inode = 0;
    return std::sscanf(stream, "%llu:%llu", &device, &inode) == 2 &&
           device == static_cast<unsigned long long>(status.st_dev) &&
           inode == static_cast<unsigned long long>(status.st_ino);
}

// Lines for journald: the priority as its "<N>" prefix, no time stamp.
void JournalSink(iscsilib::logging::ELevel level,
                 const std::string& section,
                 const std::string& text) {
    using iscsilib::logging::ELevel;
    const char* priority = level == ELevel::Error     ? SD_ERR
                           : level == ELevel::Warning ? SD_WARNING
                           : level == ELevel::Info    ? SD_INFO
                                                      : SD_DEBUG;
    const std::string line = priority + section + ": " + text + "\n";
    // One write per line, so that lines of concurrent threads never interleave.
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t written = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (written < 0 && errno == EINTR) {
            continue;
        }
        if (written <= 0) {
            return;
        }
        done += static_cast<std::size_t>(written);
    }
}

void Reload(CHost& host) {
    sd_notify(0, "RELOADING=1");
    try {
        const nlohmann::json result = host.Reload();
        std::string summary;
        for (const auto& [what, items] : result.items()) {
            for (const auto& item : items) {
                summary += (summary.empty() ? "" : "; ") + what + " " + item.get<std::string>();
            }
        }
        std::fprintf(stderr, "iscsi-target: configuration reloaded: %s.\n",
                     summary.empty() ? "no changes" : summary.c_str());
    } catch (const std::exception& e) {
        // The running configuration stays as it was.
        std::fprintf(stderr, "iscsi-target: reload refused, the running configuration stays: %s\n",
                     e.what());
    }
    sd_notify(0, "READY=1");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "ctl") {
        return iscsihost::RunCtl(argc - 1, argv + 1);
    }
    CHost host(std::vector<std::string>(argv + 1, argv + argc));
    try {
        host.Parse();
    } catch (const iscsihost::CConfigError& e) {
        return BadConfig(e.what());
    } catch (const iscsihost::CArgumentError& e) {
        return BadArgument(e.what());
    }
    const iscsihost::SHostOptions& options = host.Options();
    if (options.help) {
        std::fputs(iscsihost::HostUsage().c_str(), stdout);
        return 0;
    }
    iscsilib::logging::SetLevel(options.logLevel);
    if (LogsToJournal()) {
        iscsilib::logging::SetSink(JournalSink);
    }

    // Every large command allocates its data buffer (a megabyte and more) and frees it when
    // answered. With glibc's sliding thresholds a burst that ends leaves the heap's top free
    // and trimmed, and the next burst takes a page fault for every 4 KiB of its buffers (a
    // quarter of the CPU of a 1 MiB write, and the rate halves). Freed memory is kept instead,
    // up to 64 MiB per heap, buffers up to 32 MiB come from the heap.
    mallopt(M_MMAP_THRESHOLD, 32 << 20);
    mallopt(M_TRIM_THRESHOLD, 64 << 20);

    // Blocked before any thread starts, so every thread inherits the mask and the signals are
    // taken only by the sigwait below.
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGHUP);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    try {
        host.Start();
    } catch (const iscsihost::CConfigError& e) {
        return BadConfig(e.what());
    } catch (const iscsihost::CArgumentError& e) {
        return BadArgument(e.what());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iscsi-target: %s\n", e.what());
        return 1;
    }
    std::unique_ptr<iscsihost::CControlSocket> control;
    std::unique_ptr<iscsihost::CMetricsServer> metrics;
    try {
        if (!options.controlPath.empty()) {
            control = std::make_unique<iscsihost::CControlSocket>(
                options.controlPath,
                [&host](const nlohmann::json& request) { return host.Control(request); });
        }
        if (!options.metricsAddress.empty()) {
            metrics = std::make_unique<iscsihost::CMetricsServer>(
                options.metricsAddress, options.metricsPort, [&host] { return host.Metrics(); });
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "iscsi-target: %s\n", e.what());
        return 1;
    }
    host.PrintListing(stdout);
    if (control) {
        std::printf("control socket %s\n", options.controlPath.c_str());
    }
    if (metrics) {
        const bool v6 = options.metricsAddress.find(':') != std::string::npos;
        std::printf(
            v6 ? "metrics at http://[%s]:%d/metrics\n" : "metrics at http://%s:%d/metrics\n",
            options.metricsAddress.c_str(), metrics->GetPort());
    }
    std::fflush(stdout);
    host.WarnUnauthenticated();
    sd_notify(0, "READY=1");

    int stopSignal = 0;
    while (stopSignal == 0) {
        const int seconds = host.StatsSeconds();
        int taken = 0;
        if (seconds == 0) {
            if (sigwait(&signals, &taken) != 0) {
                continue;
            }
        } else {
            timespec interval{seconds, 0};
            taken = sigtimedwait(&signals, nullptr, &interval);
            if (taken < 0) {
                if (errno == EAGAIN) {
                    std::printf("%s\n", host.StatsLine().c_str());
                    std::fflush(stdout);
                }
                continue;
            }
        }
        if (taken == SIGHUP) {
            Reload(host);
        } else {
            stopSignal = taken;
        }
    }
    sd_notify(0, "STOPPING=1");
    std::fprintf(stderr, "iscsi-target: stopping on signal %d.\n", stopSignal);
    metrics.reset();
    control.reset();
    return 0;  // the host's destructor ends every session, then the units go
}
