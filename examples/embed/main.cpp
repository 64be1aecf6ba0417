// A host that embeds iscsilib: one target with a 64 MiB RAM unit, served until SIGINT or
// SIGTERM. `embed` listens on 3260; `embed 3100` on the first free port of 3100-3199.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <signal.h>

#include <iscsilib/IscsiServer.h>
#include <iscsilib/IscsiTarget.h>
#include <iscsilib/RamLunDevice.h>

int main(int argc, char** argv) {
    using namespace iscsilib;
    // Blocked before the server starts its threads, so that only sigwait below takes them.
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    target::SServerSettings settings;  // 3260, a command window of 64
    if (argc > 1) {
        settings.lowerPort = std::atoi(argv[1]);
        settings.upperPort = settings.lowerPort + 100;  // upper bound excluded
    }
    target::CIscsiServer server(settings);  // throws when no port is free
    auto disk = std::make_shared<target::CIscsiTarget>("iqn.2026-12.org.example:disk0");
    disk->AddLunDevice(std::make_shared<devices::CRamLunDevice>(64ull << 20, 512));  // LUN 0
    server.RegisterTarget(disk);
    std::printf("listening on port %d\n", server.GetPort());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;  // destroying the server ends every connection
}
