#!/usr/bin/env bash
# Sequential-read throughput of iscsi-target against a RAM unit with iscsi-perf (2 requests in
# flight, 4 KiB and 64 KiB), next to the loopback TCP limit of the same machine (one iperf3
# stream), so that results from different machines compare as ratios.
#   bench/perf.sh [SECONDS]     (build first: ./run.sh --help or scripts/build.sh build)
# Installs libiscsi-bin and iperf3 if they are missing. Loopback only.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench
seconds=${1:-10}
bin=${TARGET_BIN:-build/apps/iscsi-target/iscsi-target}
[ -x "$bin" ] || { echo "build the host program first ($bin is missing)" >&2; exit 2; }
command -v iscsi-perf >/dev/null || { echo "iscsi-perf is missing (apt-get install libiscsi-bin)" >&2; exit 2; }

work=$(mktemp -d)
pid=""
iperf=""
cleanup() {
    [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
    [ -n "$iperf" ] && kill -KILL "$iperf" 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

"$bin" --ports 3000-3001 --log-level error --target iqn.2026-01.org.example:perf --lun ram:1G \
    >"$work/out" 2>"$work/err" &
pid=$!
for _ in $(seq 1 100); do grep -q listening "$work/out" && break; sleep 0.1; done
port=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$work/out")
[ -n "$port" ] || { cat "$work/err" >&2; exit 1; }
url=iscsi://127.0.0.1:$port/iqn.2026-01.org.example:perf/0

perf() {  # blocks per request -> "IOPS MB/s"
    timeout --kill-after=2 $((seconds + 20)) iscsi-perf -x 0 -m 2 -b "$1" -t "$seconds" "$url" \
        2>&1 </dev/null | tr '\r' '\n' | sed -n 's/.*iops average \([0-9]*\) (\([0-9]*\) MB\/s).*/\1 \2/p' | tail -1
}
read -r iops4k mbs4k <<<"$(perf 8)"
read -r iops64k mbs64k <<<"$(perf 128)"
kill -TERM "$pid"
wait "$pid" || true
pid=""

loopback=""
if command -v iperf3 >/dev/null; then
    iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
    iperf=$!
    sleep 0.5
    mbits=$(timeout $((seconds + 20)) iperf3 -c 127.0.0.1 -p 5299 -t "$seconds" -f m 2>/dev/null |
        sed -n 's/.* \([0-9.]*\) Mbits\/sec.*receiver.*/\1/p' | tail -1)
    wait "$iperf" 2>/dev/null || true
    iperf=""
    [ -n "$mbits" ] && loopback=$(awk -v m="$mbits" 'BEGIN { printf "%.0f", m / 8 }')
fi

echo "machine: $(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1)"
echo "date: $(date -u +%Y-%m-%d)"
echo "iSCSI sequential read, 2 in flight,  4 KiB: ${iops4k:-?} IOPS, ${mbs4k:-?} MB/s"
echo "iSCSI sequential read, 2 in flight, 64 KiB: ${iops64k:-?} IOPS, ${mbs64k:-?} MB/s"
if [ -n "$loopback" ]; then
    echo "loopback TCP, one iperf3 stream: $loopback MB/s"
    awk -v a="$mbs4k" -v b="$mbs64k" -v l="$loopback" \
        'BEGIN { printf "ratio to loopback: 4 KiB %.3f, 64 KiB %.3f\n", a / l, b / l }'
else
    echo "loopback TCP: iperf3 is not installed; no ratio"
fi
