// e2e-rbd-client: the two checks of the RBD end-to-end test that need an initiator's view of
// single commands, on libiscsi's synchronous calls.
//   e2e-rbd-client count URL N    adds 1 to a counter in block 0, N times, with COMPARE AND
//                                 WRITE and a fresh read after each miscompare; prints the
//                                 miscompares. Run from two gateways at once, the counter ends
//                                 at the sum only if COMPARE AND WRITE is atomic across them.
//   e2e-rbd-client get URL        prints the counter
//   e2e-rbd-client resize URL COMMAND
//                                 runs COMMAND (an rbd resize) while logged in; fails unless
//                                 a command then gets CAPACITY DATA HAS CHANGED within 10 s,
//                                 and prints the capacity READ CAPACITY (16) reports after it.
//   e2e-rbd-client outage URL PID LIMIT
//                                 writes until CHECK CONDITION after killing PID (the OSD) with
//                                 SIGKILL; fails unless the error comes within LIMIT seconds,
//                                 the session then still answers TEST UNIT READY, and logout
//                                 returns within LIMIT seconds.
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

extern "C" {
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
}

namespace {

// Handed to each READ, WRITE and COMPARE AND WRITE as the block size, so the unit must use
// 512-byte blocks. The steps of 128 blocks in Outage rest on it too.
constexpr int kBlock = 512;

// Has no destructor: the mode that connected logs out and destroys the context when it succeeds.
// The failure paths leave both to the end of the process.
struct SSession {
    iscsi_context* Context = nullptr;
    int Lun = 0;
};

// Returns only with a logged-in session. A URL that does not parse ends the process with status 2,
// a refused login with status 1, so callers need no check.
SSession Connect(const char* url) {
    SSession session;
    session.Context = iscsi_create_context("iqn.2026-01.org.example:e2e-rbd-client");
    iscsi_url* parsed = iscsi_parse_full_url(session.Context, url);
    if (parsed == nullptr) {
        std::fprintf(stderr, "bad URL %s: %s\n", url, iscsi_get_error(session.Context));
        std::exit(2);
    }
    // Target name, session type and digest are part of the login negotiation, so they must be set
    // before the connect call below.
    iscsi_set_targetname(session.Context, parsed->target);
    iscsi_set_session_type(session.Context, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(session.Context, ISCSI_HEADER_DIGEST_NONE);
    // In seconds, for each synchronous call, so that a target which stops answering makes the tool
    // fail instead of hang.
    iscsi_set_timeout(session.Context, 60);
    session.Lun = parsed->lun;
    if (iscsi_full_connect_sync(session.Context, parsed->portal, parsed->lun) != 0) {
        std::fprintf(stderr, "login failed: %s\n", iscsi_get_error(session.Context));
        std::exit(1);
    }
    iscsi_destroy_url(parsed);
    return session;
}

// The counter is the first eight bytes of block 0 in the host's byte order, so the hosts that
// share it must agree on that order. The whole block is copied out, because the next COMPARE AND
// WRITE has to present all 512 bytes. The block passed in must already hold kBlock bytes; a failed
// read ends the process.
std::uint64_t ReadCounter(SSession& s, std::vector<unsigned char>& block) {
    scsi_task* task = iscsi_read16_sync(s.Context, s.Lun, 0, kBlock, kBlock, 0, 0, 0, 0, 0);
    if (task == nullptr || task->status != SCSI_STATUS_GOOD) {
        std::fprintf(stderr, "READ (16) failed\n");
        std::exit(1);
    }
    std::memcpy(block.data(), task->datain.data, kBlock);
    // The data buffer belongs to the task, so the copy above has to come before this.
    scsi_free_scsi_task(task);
    std::uint64_t value = 0;
    std::memcpy(&value, block.data(), sizeof(value));
    return value;
}

// An optimistic loop: it offers the block as last known together with the block plus one, and
// rereads when the target finds something else. If this side knows 7 and the other has just stored
// 8, the offer 7 to 8 miscompares, the reread gives 8, and the next offer is 8 to 9.
int Count(const char* url, int times) {
    SSession s = Connect(url);
    // Two blocks in one buffer: the first half is what the disk should hold, the second what
    // replaces it.
    std::vector<unsigned char> data(2 * kBlock);
    std::vector<unsigned char> current(kBlock);
    std::uint64_t value = ReadCounter(s, current);
    int miscompares = 0;
    for (int done = 0; done < times;) {
        std::memcpy(data.data(), current.data(), kBlock);
        // The new block starts as a copy of the old one, so only the eight counter bytes differ
        // and the rest of the block is kept.
        std::memcpy(data.data() + kBlock, current.data(), kBlock);
        const std::uint64_t next = value + 1;
        std::memcpy(data.data() + kBlock, &next, sizeof(next));
        scsi_task* task = iscsi_compareandwrite_sync(s.Context, s.Lun, 0, data.data(), 2 * kBlock,
                                                     kBlock, 0, 0, 0, 0, 0);
        if (task == nullptr) {
            std::fprintf(stderr, "COMPARE AND WRITE: %s\n", iscsi_get_error(s.Context));
            return 1;
        }
        if (task->status == SCSI_STATUS_GOOD) {
            // Only a GOOD answer counts as an increment. Miscompares are retried without limit, so
            // a successful run has added exactly the requested number.
            ++done;
            value = next;
            // The block on disk is now known without another read, unless the other gateway
            // changes it, which the next compare detects.
            std::memcpy(current.data(), &next, sizeof(next));
        } else if (task->sense.key == SCSI_SENSE_MISCOMPARE) {
            ++miscompares;
            // Refreshes both the number and the whole block. With the stale block the next compare
            // would miscompare again.
            value = ReadCounter(s, current);  // the other gateway got there first
        } else {
            std::fprintf(stderr, "COMPARE AND WRITE: status %d sense %d/%04x\n", task->status,
                         task->sense.key, task->sense.ascq);
            return 1;
        }
        scsi_free_scsi_task(task);
    }
    std::printf("miscompares %d\n", miscompares);
    iscsi_logout_sync(s.Context);
    iscsi_destroy_context(s.Context);
    return 0;
}

int Get(const char* url) {
    SSession s = Connect(url);
    std::vector<unsigned char> block(kBlock);
    std::printf("%llu\n", static_cast<unsigned long long>(ReadCounter(s, block)));
    iscsi_logout_sync(s.Context);
    iscsi_destroy_context(s.Context);
    return 0;
}

// Seconds as a fraction. The steady clock keeps the limits right when the system time is changed
// during a test.
double Since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The same session has to live through the resize, since a new login would learn the new size
// without being told of a change.
int Resize(const char* url, const char* command) {
    SSession s = Connect(url);
    // A GOOD answer here means that no unit attention was waiting, so one seen in the loop below
    // arose later.
    scsi_task* ready = iscsi_testunitready_sync(s.Context, s.Lun);
    if (ready == nullptr || ready->status != SCSI_STATUS_GOOD) {
        std::fprintf(stderr, "TEST UNIT READY before the resize failed\n");
        return 1;
    }
    scsi_free_scsi_task(ready);
    // Blocks until the command has ended; the ten seconds start only afterwards.
    if (std::system(command) != 0) {
        std::fprintf(stderr, "%s failed\n", command);
        return 1;
    }
    const auto start = std::chrono::steady_clock::now();
    bool told = false;
    while (!told && Since(start) < 10) {
        scsi_task* task = iscsi_testunitready_sync(s.Context, s.Lun);
        if (task == nullptr) {
            std::fprintf(stderr, "the session failed: %s\n", iscsi_get_error(s.Context));
            return 1;
        }
        // 0x2A09 is ASC 2A with ASCQ 09. GOOD or another sense code is not a failure yet, and the
        // loop asks again after a tenth of a second.
        told = task->status == SCSI_STATUS_CHECK_CONDITION &&
               task->sense.key == SCSI_SENSE_UNIT_ATTENTION && task->sense.ascq == 0x2A09;
        scsi_free_scsi_task(task);
        if (!told) {
            usleep(100 * 1000);
        }
    }
    if (!told) {
        std::fprintf(stderr, "no CAPACITY DATA HAS CHANGED within 10 s\n");
        return 1;
    }
    scsi_task* capacity = iscsi_readcapacity16_sync(s.Context, s.Lun);
    scsi_readcapacity16* data =
        capacity != nullptr ? static_cast<scsi_readcapacity16*>(scsi_datain_unmarshall(capacity))
                            : nullptr;
    if (data == nullptr) {
        std::fprintf(stderr, "READ CAPACITY (16) failed\n");
        return 1;
    }
    // READ CAPACITY gives the address of the last block, not the count: 2047 with 512-byte blocks
    // is 2048 * 512 = 1048576 bytes. The parsed data is tied to the task, so it is printed before
    // the task is freed.
    std::printf("%llu\n",
                static_cast<unsigned long long>((data->returned_lba + 1) * data->block_length));
    scsi_free_scsi_task(capacity);
    iscsi_logout_sync(s.Context);
    iscsi_destroy_context(s.Context);
    return 0;
}

int Outage(const char* url, pid_t osd, double limit) {
    SSession s = Connect(url);
    // 64 KiB is 128 blocks of 512 bytes, which is why the addresses below advance by 128.
    std::vector<unsigned char> data(64 * 1024, 0x5A);
    auto write = [&](std::uint64_t lba) {
        return iscsi_write16_sync(s.Context, s.Lun, lba, data.data(),
                                  static_cast<std::uint32_t>(data.size()), kBlock, 0, 0, 0, 0, 0);
    };
    // Twenty GOOD writes, blocks 0 to 2559, show that the path works, so that a later error can be
    // put down to the outage.
    for (int i = 0; i < 20; ++i) {
        scsi_task* task = write(static_cast<std::uint64_t>(i) * 128);
        if (task == nullptr || task->status != SCSI_STATUS_GOOD) {
            std::fprintf(stderr, "a write before the outage failed\n");
            return 1;
        }
        scsi_free_scsi_task(task);
    }
    kill(osd, SIGKILL);
    const auto killed = std::chrono::steady_clock::now();
    // The addresses wrap after 32 writes and stay within the first 4096 blocks, so the unit needs
    // at least 2 MiB.
    for (std::uint64_t lba = 0;; lba += 128) {
        scsi_task* task = write(lba % 4096);
        // No task means no SCSI answer at all: the session broke, where the test wants an error
        // status inside a living session.
        if (task == nullptr) {
            std::fprintf(stderr, "the session failed after %.1f s: %s\n", Since(killed),
                         iscsi_get_error(s.Context));
            return 1;
        }
        // The fields are copied because the task is freed before they are judged.
        const int status = task->status;
        const int key = task->sense.key;
        const int ascq = task->sense.ascq;
        scsi_free_scsi_task(task);
        if (status == SCSI_STATUS_CHECK_CONDITION) {
            std::printf("CHECK CONDITION %d/%04x after %.1f s\n", key, ascq, Since(killed));
            break;
        }
        if (Since(killed) > limit) {
            std::fprintf(stderr, "writes still GOOD %.1f s after the OSD was killed\n",
                         Since(killed));
            return 1;
        }
    }
    // The check in the loop sees only writes that did not end in CHECK CONDITION. With a limit of
    // 30 s, a single write that hangs and then fails after 45 s leaves through the break and is
    // caught here.
    if (Since(killed) > limit) {
        std::fprintf(stderr, "the error came after %.1f s, beyond %.1f s\n", Since(killed), limit);
        return 1;
    }
    scsi_task* ready = iscsi_testunitready_sync(s.Context, s.Lun);
    // An answer with any status will do, since the unit itself may still report an error; only a
    // missing answer shows that the session is gone.
    if (ready == nullptr) {
        std::fprintf(stderr, "the session ended with the outage: %s\n", iscsi_get_error(s.Context));
        return 1;
    }
    scsi_free_scsi_task(ready);
    // A command still in the unit when logging out: the logout waits for it, within the bound.
    const auto logout = std::chrono::steady_clock::now();
    iscsi_logout_sync(s.Context);
    if (Since(logout) > limit) {
        std::fprintf(stderr, "logout took %.1f s\n", Since(logout));
        return 1;
    }
    std::printf("logout after %.1f s\n", Since(logout));
    iscsi_destroy_context(s.Context);
    return 0;
}

}  // namespace

// Each mode needs its exact number of arguments; anything else falls through to the usage text and
// status 2, the status a bad URL gives as well.
int main(int argc, char** argv) {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "count" && argc == 4) {
        return Count(argv[2], std::atoi(argv[3]));
    }
    if (mode == "get" && argc == 3) {
        return Get(argv[2]);
    }
    if (mode == "resize" && argc == 4) {
        return Resize(argv[2], argv[3]);
    }
    if (mode == "outage" && argc == 5) {
        return Outage(argv[2], static_cast<pid_t>(std::atoi(argv[3])), std::atof(argv[4]));
    }
    std::fprintf(stderr,
                 "usage: e2e-rbd-client count URL N | get URL | resize URL COMMAND | "
                 "outage URL PID LIMIT\n");
    return 2;
}
