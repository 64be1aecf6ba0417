/* Sequential reads or writes on an RBD image straight through librbd's asynchronous calls, with
 * a fixed number in flight, for comparing the RBD unit served over iSCSI with librbd itself.
 * Prints the same line as iscsi-load:  ops N bytes N seconds S iops N mbs N
 *   rbd-load -c CONF -o read|write -m DEPTH -b BYTES -t SECONDS POOL/IMAGE
 */
#include <rados/librados.h>
#include <rbd/librbd.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    const char* conf = NULL;
    int write = 0, depth = 1, opt;
    size_t bytes = 4096;
    double seconds = 5;
    while ((opt = getopt(argc, argv, "c:o:m:b:t:")) != -1) {
        switch (opt) {
            case 'c': conf = optarg; break;
            case 'o': write = strcmp(optarg, "write") == 0; break;
            case 'm': depth = atoi(optarg); break;
            case 'b': bytes = (size_t)atol(optarg); break;
            case 't': seconds = atof(optarg); break;
            default: return 2;
        }
    }
    if (optind >= argc || conf == NULL || depth < 1) {
        fprintf(stderr, "usage: rbd-load -c CONF -o read|write -m DEPTH -b BYTES -t S POOL/IMAGE\n");
        return 2;
    }
    /* A copy of the argument, so that it can be cut in two at the first slash: "rbd/disk" leaves
       pool as "rbd" and image pointing at "disk". */
    char pool[256];
    snprintf(pool, sizeof(pool), "%s", argv[optind]);
    char* image = strchr(pool, '/');
    if (image == NULL) return 2;
    *image++ = '\0';
    rados_t cluster;
    rados_ioctx_t io;
    rbd_image_t img;
    /* The chain stops at the first failure. The cache is switched off after the file is read, so
       that the file cannot turn it back on, and before connecting. */
    if (rados_create(&cluster, "admin") < 0 || rados_conf_read_file(cluster, conf) < 0 ||
        rados_conf_set(cluster, "rbd_cache", "false") < 0 || rados_connect(cluster) < 0 ||
        rados_ioctx_create(cluster, pool, &io) < 0 || rbd_open(io, image, &img, NULL) < 0) {
        fprintf(stderr, "cannot open %s/%s\n", pool, image);
        return 1;
    }
    uint64_t size = 0;
    rbd_get_size(img, &size);
    /* A NULL slot is free, which calloc gives at the start. Each slot has its own buffer, so
       operations in flight share no memory. */
    char** buffers = calloc((size_t)depth, sizeof(char*));
    rbd_completion_t* slots = calloc((size_t)depth, sizeof(rbd_completion_t));
    uint64_t next = 0, ops = 0;
    for (int i = 0; i < depth; ++i) {
        buffers[i] = malloc(bytes);
        memset(buffers[i], 0x5A, bytes);
    }
    const double start = now();
    /* Visits the slots in a ring. The first round fills them without waiting; later each visit
       waits for the oldest operation, so one that finishes early is refilled only at its turn. */
    for (int i = 0;; i = (i + 1) % depth) {
        if (slots[i] != NULL) {
            rbd_aio_wait_for_complete(slots[i]);
            if (rbd_aio_get_return_value(slots[i]) < 0) {
                fprintf(stderr, "an operation failed\n");
                return 1;
            }
            rbd_aio_release(slots[i]);
            slots[i] = NULL;
            ++ops;
        }
        /* Once the time is up nothing new starts, but the ring keeps turning until the slots are
           empty. Those last operations count in ops, and the wait for them in took. */
        if (now() - start >= seconds) {
            int busy = 0;
            for (int j = 0; j < depth; ++j) busy |= slots[j] != NULL;
            if (!busy) break;
            continue;
        }
        rbd_aio_create_completion(NULL, NULL, &slots[i]);
        /* Starts over when a whole transfer no longer fits: with size 10000 and bytes 4096 the
           offsets are 0, 4096, 0, and the tail is left alone. */
        if (next + bytes > size) next = 0;
        if (write) {
            rbd_aio_write(img, next, bytes, buffers[i], slots[i]);
        } else {
            rbd_aio_read(img, next, bytes, buffers[i], slots[i]);
        }
        next += bytes;
    }
    const double took = now() - start;
    printf("ops %llu bytes %llu seconds %.3f iops %.0f mbs %.1f\n", (unsigned long long)ops,
           (unsigned long long)(ops * bytes), took, (double)ops / took,
           (double)(ops * bytes) / took / 1e6);
    /* Closed in the reverse order of opening, as the image uses the pool's context and that uses
       the cluster. */
    rbd_close(img);
    rados_ioctx_destroy(io);
    rados_shutdown(cluster);
    return 0;
}
