#!/usr/bin/env bash
# The file unit on io_uring and on the worker threads, 4 KiB writes and reads at depth 1 and 32
# on a file in $TMPDIR (or /tmp), alternating the two paths within one run. The file's pages
# are dropped from the page cache before every cell, so reads start from the disk (on io_uring
# they bypass the cache altogether: whole-page transfers are O_DIRECT). Where fio is
# installed, the same transfers straight on the file (O_DIRECT|O_DSYNC, io_uring) show what
# the disk itself allows.
#   bench/file-unit-bench.sh [SECONDS] [SIZE]   (default 5 s per cell, a 1 GiB file)
#   -> a markdown table on standard output
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-5}
size=${2:-1G}
work=$(mktemp -d "${TMPDIR:-/tmp}/file-bench.XXXXXX")
target_pid=""
finish() {
    [ -z "$target_pid" ] || kill -TERM "$target_pid" 2>/dev/null || true
    [ -z "$target_pid" ] || wait "$target_pid" 2>/dev/null || true
    rm -rf "$work"
}
trap finish EXIT
bin=${TARGET_BIN:-build/apps/iscsi-target/iscsi-target}
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -o "$work/iscsi-load" bench/iscsi-load.c -liscsi
# Written once, so that reads read blocks of the file system rather than holes.
head -c "$(numfmt --from=iec "$size")" /dev/urandom >"$work/unit.img"
fs=$(df -T "$work" | awk 'NR == 2 { print $2 " on " $1 }')
T=iqn.2026-01.org.example:file-bench

# Drops the file's pages from the page cache (dd with nocache and nothing to copy).
uncache() { dd if="$work/unit.img" iflag=nocache count=0 status=none; }

measure() {  # io-uring op depth
    uncache
    "$bin" --ports 3000-3259 --log-level warning --workers 64 --io-uring "$1" --target "$T" \
        --lun "file:$work/unit.img" >"$work/target.out" 2>"$work/target.err" &
    target_pid=$!
    local port=""
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$work/target.out")
        [ -z "$port" ] || break
        sleep 0.1
    done
    "$work/iscsi-load" -o "$2" -m "$3" -b 4096 -t "$seconds" "iscsi://127.0.0.1:$port/$T/0" |
        sed -n 's/.* iops \([0-9]*\) .*/\1/p'
    kill -TERM "$target_pid"
    wait "$target_pid" || true
    target_pid=""
}

echo "file unit, $size file on $fs, 4 KiB, $seconds s per cell"
echo
echo "| workload | io_uring depth 1 | io_uring depth 32 | ratio | pool depth 1 | pool depth 32 | ratio |"
echo "|---|---|---|---|---|---|---|"
for op in write read; do
    u1=$(measure on "$op" 1)
    p1=$(measure off "$op" 1)
    u32=$(measure on "$op" 32)
    p32=$(measure off "$op" 32)
    ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.1fx", a / b }'; }
    echo "| $op | $u1 | $u32 | $(ratio "$u32" "$u1") | $p1 | $p32 | $(ratio "$p32" "$p1") |"
done
if command -v fio >/dev/null; then
    fio_iops() {  # op depth
        uncache
        fio --name=disk --filename="$work/unit.img" --rw="$1" --bs=4k --ioengine=io_uring \
            --direct=1 --sync=dsync --iodepth="$2" --runtime="$seconds" --time_based \
            --output-format=terse --terse-version=3 2>/dev/null |
            awk -F';' -v op="$1" '{ print op == "read" ? $8 : $49 }'
    }
    echo
    echo "the disk itself (fio, O_DIRECT|O_DSYNC, io_uring, same file):"
    echo
    echo "| workload | depth 1 | depth 32 | ratio |"
    echo "|---|---|---|---|"
    for op in write read; do
        f1=$(fio_iops "$op" 1)
        f32=$(fio_iops "$op" 32)
        echo "| $op | $f1 | $f32 | $(awk -v a="$f32" -v b="$f1" 'BEGIN { printf "%.1fx", a / b }') |"
    done
fi
