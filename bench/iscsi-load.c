/* Sequential READ (16) or WRITE (16) load on one iSCSI LUN with a fixed number of commands in
 * flight, through libiscsi's asynchronous API, for bench/perf.sh. It logs in, reads the unit's
 * capacity, keeps DEPTH commands of BYTES each outstanding for SECONDS (wrapping at the end of
 * the unit), waits for the last ones and prints one line:
 *   ops N bytes N seconds S iops N mbs N cpu S
 * (mbs in 10^6 bytes per second; cpu: the seconds of CPU this program used, login included). With -n OPS it runs exactly OPS commands instead, however long
 * they take. Any command that does not end with GOOD status, a lost connection or 10 s without
 * a completion ends it with exit status 1.
 *   iscsi-load -o read|write -m DEPTH -b BYTES (-t SECONDS | -n OPS) iscsi://HOST:PORT/IQN/LUN
 */
#include <errno.h>
#include <iscsi/iscsi.h>
#include <iscsi/scsi-lowlevel.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

struct load {
    struct iscsi_context* iscsi;
    int lun;
    int write;
    uint32_t blockSize;
    uint64_t blocks;     /* of the unit */
    uint32_t perCommand; /* blocks per command */
    uint64_t nextLba;
    unsigned char* data; /* the pattern every WRITE sends */
    uint64_t limit;      /* commands to issue in all, 0: until stopping */
    uint64_t issued;
    int inFlight;
    int stopping;
    int failed;
    uint64_t done;
};

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static int issue(struct load* load);

static void completed(struct iscsi_context* iscsi, int status, void* commandData, void* opaque) {
    struct load* load = opaque;
    struct scsi_task* task = commandData;
    --load->inFlight;
    if (status != SCSI_STATUS_GOOD) {
        fprintf(stderr, "iscsi-load: command failed with status %d: %s\n", status,
                iscsi_get_error(iscsi));
        load->failed = 1;
    } else {
        ++load->done;
    }
    if (task != NULL) {
        scsi_free_scsi_task(task);
    }
    if (!load->stopping && !load->failed && issue(load) != 0) {
        load->failed = 1;
    }
}

static int issue(struct load* load) {
    if (load->limit != 0 && load->issued == load->limit) {
        return 0;
    }
    if (load->nextLba + load->perCommand > load->blocks) {
        load->nextLba = 0;
    }
    const uint32_t length = load->perCommand * load->blockSize;
    struct scsi_task* task =
        load->write ? iscsi_write16_task(load->iscsi, load->lun, load->nextLba, load->data, length,
                                         (int)load->blockSize, 0, 0, 0, 0, 0, completed, load)
                    : iscsi_read16_task(load->iscsi, load->lun, load->nextLba, length,
                                        (int)load->blockSize, 0, 0, 0, 0, 0, completed, load);
    if (task == NULL) {
        fprintf(stderr, "iscsi-load: cannot queue a command: %s\n", iscsi_get_error(load->iscsi));
        return -1;
    }
    load->nextLba += load->perCommand;
    ++load->issued;
    ++load->inFlight;
    return 0;
}

/* Services the connection until *until passes (or, with until == 0, until nothing is in
 * flight). Returns -1 on a failure or a stall. */
static int serve(struct load* load, double until) {
    double lastProgress = now();
    uint64_t lastDone = load->done;
    while (!load->failed && (until > 0 ? now() < until : load->inFlight > 0)) {
        struct pollfd pfd = {.fd = iscsi_get_fd(load->iscsi),
                             .events = (short)iscsi_which_events(load->iscsi)};
        const int ready = poll(&pfd, 1, 100);
        if (ready < 0 && errno != EINTR) {
            perror("iscsi-load: poll");
            return -1;
        }
        if (ready > 0 && iscsi_service(load->iscsi, pfd.revents) < 0) {
            fprintf(stderr, "iscsi-load: %s\n", iscsi_get_error(load->iscsi));
            return -1;
        }
        if (load->done != lastDone) {
            lastDone = load->done;
            lastProgress = now();
        } else if (now() - lastProgress > 10.0) {
            fprintf(stderr, "iscsi-load: no command completed for 10 s\n");
            return -1;
        }
    }
    return load->failed ? -1 : 0;
}

static long number(const char* text, long low, long high, const char* what) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "iscsi-load: %s must be a number from %ld to %ld\n", what, low, high);
        exit(2);
    }
    return value;
}

int main(int argc, char** argv) {
    const char* op = "read";
    long depth = 1;
    long bytes = 4096;
    long seconds = 3;
    long ops = 0;
    int option;
    while ((option = getopt(argc, argv, "o:m:b:t:n:")) != -1) {
        switch (option) {
            case 'o':
                op = optarg;
                break;
            case 'm':
                depth = number(optarg, 1, 4096, "-m DEPTH");
                break;
            case 'b':
                bytes = number(optarg, 512, 64L << 20, "-b BYTES");
                break;
            case 't':
                seconds = number(optarg, 1, 3600, "-t SECONDS");
                break;
            case 'n':
                ops = number(optarg, 1, 1L << 40, "-n OPS");
                break;
            default:
                return 2;
        }
    }
    if (optind + 1 != argc || (strcmp(op, "read") != 0 && strcmp(op, "write") != 0)) {
        fprintf(stderr,
                "usage: iscsi-load -o read|write -m DEPTH -b BYTES (-t SECONDS | -n OPS) "
                "iscsi://HOST:PORT/IQN/LUN\n");
        return 2;
    }

    struct load load;
    memset(&load, 0, sizeof load);
    load.write = strcmp(op, "write") == 0;
    load.iscsi = iscsi_create_context("iqn.2026-12.org.example:iscsi-load");
    if (load.iscsi == NULL) {
        fprintf(stderr, "iscsi-load: cannot create a libiscsi context\n");
        return 1;
    }
    struct iscsi_url* url = iscsi_parse_full_url(load.iscsi, argv[optind]);
    if (url == NULL) {
        fprintf(stderr, "iscsi-load: %s\n", iscsi_get_error(load.iscsi));
        return 2;
    }
    load.lun = url->lun;
    iscsi_set_session_type(load.iscsi, ISCSI_SESSION_NORMAL);
    iscsi_set_header_digest(load.iscsi, ISCSI_HEADER_DIGEST_NONE);
    iscsi_set_targetname(load.iscsi, url->target);
    iscsi_set_noautoreconnect(load.iscsi, 1);
    if (iscsi_full_connect_sync(load.iscsi, url->portal, url->lun) != 0) {
        fprintf(stderr, "iscsi-load: login failed: %s\n", iscsi_get_error(load.iscsi));
        return 1;
    }

    struct scsi_task* capacity = iscsi_readcapacity16_sync(load.iscsi, load.lun);
    struct scsi_readcapacity16* rc16 = capacity != NULL && capacity->status == SCSI_STATUS_GOOD
                                           ? scsi_datain_unmarshall(capacity)
                                           : NULL;
    if (rc16 == NULL || rc16->block_length == 0) {
        fprintf(stderr, "iscsi-load: READ CAPACITY (16) failed: %s\n", iscsi_get_error(load.iscsi));
        return 1;
    }
    load.blockSize = rc16->block_length;
    load.blocks = rc16->returned_lba + 1;
    scsi_free_scsi_task(capacity);
    if (bytes % load.blockSize != 0 || (uint64_t)bytes / load.blockSize > load.blocks) {
        fprintf(stderr,
                "iscsi-load: %ld bytes is not a whole number of %u-byte blocks within the unit\n",
                bytes, load.blockSize);
        return 2;
    }
    load.perCommand = (uint32_t)(bytes / load.blockSize);
    load.data = malloc((size_t)bytes);
    if (load.data == NULL) {
        return 1;
    }
    for (long i = 0; i < bytes; ++i) {
        load.data[i] = (unsigned char)(i * 7 + 1);
    }

    load.limit = (uint64_t)ops;
    const double start = now();
    for (long i = 0; i < depth; ++i) {
        if (issue(&load) != 0) {
            return 1;
        }
    }
    if (ops == 0 && serve(&load, start + (double)seconds) != 0) {
        return 1;
    }
    load.stopping = ops == 0;
    if (serve(&load, 0) != 0) {
        return 1;
    }
    const double elapsed = now() - start;

    const double total = (double)load.done * (double)bytes;
    struct rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                       (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    printf("ops %llu bytes %.0f seconds %.3f iops %.0f mbs %.1f cpu %.3f\n",
           (unsigned long long)load.done, total, elapsed, (double)load.done / elapsed,
           total / elapsed / 1e6, cpu);
    iscsi_logout_sync(load.iscsi);
    iscsi_destroy_context(load.iscsi);
    iscsi_destroy_url(url);
    free(load.data);
    return 0;
}
