#!/usr/bin/env bash
# The RBD unit through the target against librbd driven directly (bench/rbd-load.c), on one
# throwaway one-node cluster (scripts/ceph-start.sh), alternating the two in one run; and the
# threads of the host program while 8 sessions keep 32 commands each in flight. A RAM unit of
# a second host program, measured in the same round, shows what the iSCSI transfer itself
# costs at each size and depth.
#   bench/rbd-bench.sh [SECONDS]   (default 5 per cell) -> a markdown table on standard output
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
work=$(mktemp -d "${TMPDIR:-/tmp}/rbd-bench.XXXXXX")
target_pid=""
ram_pid=""
finish() {
    for pid in $target_pid $ram_pid; do
        kill -TERM "$pid" 2>/dev/null || true
        wait "$pid" 2>/dev/null || true
    done
    bash scripts/ceph-stop.sh "$work/ceph" >/dev/null 2>&1 || true
    rm -rf "$work"
}
trap finish EXIT
bin=${TARGET_BIN:-build/apps/iscsi-target/iscsi-target}
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -o "$work/iscsi-load" bench/iscsi-load.c -liscsi
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -o "$work/rbd-load" bench/rbd-load.c -lrbd -lrados
conf=$(bash scripts/ceph-start.sh "$work/ceph" 2>/dev/null | tail -1)
rbd -c "$conf" create rbd/bench --size 256M
# Every object written once, so that reads read data rather than holes.
"$work/rbd-load" -c "$conf" -o write -m 16 -b $((1 << 20)) -t 3 rbd/bench >/dev/null

T=iqn.2026-01.org.example:rbd-bench
port_of() {  # the host program's output file
    local port=""
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$1")
        [ -z "$port" ] || break
        sleep 0.1
    done
    echo "$port"
}
"$bin" --ports 3000-3259 --log-level warning --rbd-conf "$conf" --target "$T" \
    --lun rbd:rbd/bench >"$work/target.out" 2>"$work/target.err" &
target_pid=$!
url=iscsi://127.0.0.1:$(port_of "$work/target.out")/$T/0
"$bin" --ports 3000-3259 --log-level warning --target "$T" --lun ram:256M \
    >"$work/ram.out" 2>"$work/ram.err" &
ram_pid=$!
ram_url=iscsi://127.0.0.1:$(port_of "$work/ram.out")/$T/0
iops() { sed -n 's/.* iops \([0-9]*\) .*/\1/p'; }

echo "| workload | librbd direct (IOPS) | through the target (IOPS) | target / librbd | RAM unit (IOPS) |"
echo "|---|---|---|---|---|"
for bytes in 4096 $((1 << 20)); do
    for depth in 1 32; do
        for op in read write; do
            direct=$("$work/rbd-load" -c "$conf" -o "$op" -m "$depth" -b "$bytes" -t "$seconds" rbd/bench | iops)
            served=$("$work/iscsi-load" -o "$op" -m "$depth" -b "$bytes" -t "$seconds" "$url" | iops)
            ram=$("$work/iscsi-load" -o "$op" -m "$depth" -b "$bytes" -t "$seconds" "$ram_url" | iops)
            ratio=$(awk -v a="$served" -v b="$direct" 'BEGIN { printf "%.2f", a / b }')
            echo "| $op $((bytes >> 10)) KiB depth $depth | $direct | $served | $ratio | $ram |"
        done
    done
done
kill -TERM "$ram_pid"
wait "$ram_pid" || true
ram_pid=""

# 8 sessions at depth 32: the host's threads while they run.
pids=()
for _ in $(seq 1 8); do
    "$work/iscsi-load" -o read -m 32 -b 4096 -t "$seconds" "$url" >/dev/null &
    pids+=($!)
done
sleep $((seconds / 2 + 1))
comms=$(for t in /proc/$target_pid/task/*; do cat "$t/comm"; done)
threads=$(echo "$comms" | wc -l)
loops=$(echo "$comms" | grep -c '^iSCSI loop' || true)
# The host program's and the library's own threads are named iscsi-target and "iSCSI ...";
# the rest are librbd's and librados'.
own=$(echo "$comms" | grep -c -e '^iSCSI' -e '^iscsi-target' || true)
names=$(echo "$comms" | sort | uniq -c | sort -rn |
        awk '{ n = $1; sub(/^ *[0-9]+ /, ""); printf "%s%s x%d", sep, $0, n; sep = ", " }')
wait "${pids[@]}"
echo
echo "threads of the host program with 8 sessions at depth 32: $threads: $loops loops," \
    "$((threads - own)) of librbd and librados, $((own - loops)) more ($names)"
