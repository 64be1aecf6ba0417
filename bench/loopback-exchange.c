/* The loopback exchange limit, for bench/perf.sh: what two plain programs reach over 127.0.0.1
 * exchanging fixed-size messages the way an initiator and a target exchange a small command and
 * its answer. A server process (one blocking thread) answers every REQUEST-byte message with one
 * ANSWER-byte write; the client (one blocking thread) keeps DEPTH requests outstanding, one write
 * per request, and sends the next one for every answer it has read whole. Nagle is off on both
 * sockets. The defaults are an iSCSI command header (48 bytes) and a 4 KiB read's answer (48-byte
 * header and 4096 bytes of data); -q 4144 -a 48 is a 4 KiB write's exchange. It runs for SECONDS
 * and prints one line:
 *   ops N seconds S iops N cpu_us N switches N
 * (cpu_us and switches: the server's CPU time and thread switches per exchange).
 *   loopback-exchange [-m DEPTH] [-t SECONDS] [-q REQUEST] [-a ANSWER]
 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

static long number(const char* text, long low, long high, const char* what) {
    char* end = NULL;
    errno = 0;
    const long value = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0' || value < low || value > high) {
        fprintf(stderr, "loopback-exchange: %s must be a number from %ld to %ld\n", what, low, high);
        exit(2);
    }
    return value;
}

static void fail(const char* what) {
    perror(what);
    exit(1);
}

static void noDelay(int fd) {
    const int one = 1;
    if (setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one) != 0) {
        fail("loopback-exchange: TCP_NODELAY");
    }
}

/* Writes all of buf; returns -1 when the peer has gone. */
static int writeAll(int fd, const unsigned char* buf, size_t length) {
    while (length > 0) {
        const ssize_t n = write(fd, buf, length);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            return -1;
        }
        buf += n;
        length -= (size_t)n;
    }
    return 0;
}

/* Reads what has arrived (at least one byte) and answers every request now complete. */
static void serve(int fd, size_t request, size_t answer) {
    unsigned char* in = malloc(65536);
    unsigned char* out = calloc(1, answer);
    if (in == NULL || out == NULL) {
        exit(1);
    }
    size_t partial = 0; /* bytes of a request read so far */
    for (;;) {
        const ssize_t n = read(fd, in, 65536);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            exit(0);
        }
        partial += (size_t)n;
        for (; partial >= request; partial -= request) {
            if (writeAll(fd, out, answer) != 0) {
                exit(0);
            }
        }
    }
}

int main(int argc, char** argv) {
    long depth = 1;
    long seconds = 3;
    long request = 48;
    long answer = 4144;
    int option;
    while ((option = getopt(argc, argv, "m:t:q:a:")) != -1) {
        switch (option) {
            case 'm':
                depth = number(optarg, 1, 4096, "-m DEPTH");
                break;
            case 't':
                seconds = number(optarg, 1, 3600, "-t SECONDS");
                break;
            case 'q':
                request = number(optarg, 1, 1L << 20, "-q REQUEST");
                break;
            case 'a':
                answer = number(optarg, 1, 1L << 20, "-a ANSWER");
                break;
            default:
                fprintf(stderr, "usage: loopback-exchange [-m DEPTH] [-t SECONDS] [-q REQUEST] "
                                "[-a ANSWER]\n");
                return 2;
        }
    }

    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    if (listener < 0) {
        fail("loopback-exchange: socket");
    }
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (bind(listener, (struct sockaddr*)&address, sizeof address) != 0 || listen(listener, 1) != 0 ||
        getsockname(listener, (struct sockaddr*)&address, &length) != 0) {
        fail("loopback-exchange: listen on 127.0.0.1");
    }
    const pid_t server = fork();
    if (server < 0) {
        fail("loopback-exchange: fork");
    }
    if (server == 0) {
        const int fd = accept(listener, NULL, NULL);
        if (fd < 0) {
            fail("loopback-exchange: accept");
        }
        close(listener);
        noDelay(fd);
        serve(fd, (size_t)request, (size_t)answer);
    }
    close(listener);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || connect(fd, (struct sockaddr*)&address, sizeof address) != 0) {
        kill(server, SIGKILL);
        fail("loopback-exchange: connect");
    }
    noDelay(fd);

    unsigned char* out = calloc(1, (size_t)request);
    const size_t room = (size_t)answer > 65536 ? (size_t)answer : 65536;
    unsigned char* in = malloc(room);
    if (out == NULL || in == NULL) {
        return 1;
    }
    const double start = now();
    const double until = start + (double)seconds;
    long inFlight = 0;
    for (; inFlight < depth; ++inFlight) {
        if (writeAll(fd, out, (size_t)request) != 0) {
            fail("loopback-exchange: write");
        }
    }
    uint64_t done = 0;
    size_t partial = 0; /* bytes of an answer read so far */
    int stopping = 0;
    while (inFlight > 0) {
        const ssize_t n = read(fd, in, room);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            fail("loopback-exchange: read");
        }
        partial += (size_t)n;
        for (; partial >= (size_t)answer; partial -= (size_t)answer) {
            --inFlight;
            ++done;
            if (!stopping && now() >= until) {
                stopping = 1;
            }
            if (!stopping) {
                if (writeAll(fd, out, (size_t)request) != 0) {
                    fail("loopback-exchange: write");
                }
                ++inFlight;
            }
        }
    }
    const double elapsed = now() - start;
    close(fd);
    waitpid(server, NULL, 0);
    struct rusage usage;
    getrusage(RUSAGE_CHILDREN, &usage);
    const double cpu = (double)usage.ru_utime.tv_sec * 1e6 + (double)usage.ru_utime.tv_usec +
                       (double)usage.ru_stime.tv_sec * 1e6 + (double)usage.ru_stime.tv_usec;
    const double n = done > 0 ? (double)done : 1.0;
    printf("ops %llu seconds %.3f iops %.0f cpu_us %.1f switches %.2f\n",
           (unsigned long long)done, elapsed, (double)done / elapsed, cpu / n,
           (double)(usage.ru_nvcsw + usage.ru_nivcsw) / n);
    return 0;
}
