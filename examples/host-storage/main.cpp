// A host that serves its own storage through iscsilib: a 256 MiB unit over a CChunkStore,
// until SIGINT or SIGTERM. `host-storage` listens on 3260; `host-storage 3100` on the first
// free port of 3100-3199.
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <pthread.h>
#include <signal.h>

#include <iscsilib/IscsiServer.h>
#include <iscsilib/IscsiTarget.h>

#include "ChunkStore.h"
#include "ChunkStoreLunDevice.h"

int main(int argc, char** argv) {
    using namespace iscsilib;
    sigset_t stop;
    sigemptyset(&stop);
    sigaddset(&stop, SIGINT);
    sigaddset(&stop, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop, nullptr);

    target::SServerSettings settings;
    if (argc > 1) {
        settings.lowerPort = std::atoi(argv[1]);
        settings.upperPort = settings.lowerPort + 100;  // upper bound excluded
    }
    target::CIscsiServer server(settings);
    auto store = std::make_shared<CChunkStore>();
    auto disk = std::make_shared<target::CIscsiTarget>("iqn.2026-12.org.example:store");
    disk->AddLunDevice(std::make_shared<CChunkStoreLunDevice>(store, 256ull << 20, 512));
    server.RegisterTarget(disk);
    std::printf("listening on port %d\n", server.GetPort());
    std::fflush(stdout);

    int signal = 0;
    sigwait(&stop, &signal);
    return 0;
}
