#!/usr/bin/env bash
# RBD units against a throwaway one-node Ceph cluster (scripts/ceph-start.sh): libiscsi's
# Read/Write/Unmap/WriteSame/CompareAndWrite suites; a qemu-img round trip; two gateways (two
# host programs) over one image, whose COMPARE AND WRITEs stay atomic across both; and the OSD
# killed in the middle of writes: CHECK CONDITION within the timeout, the session goes on, and
# logout and the host's shutdown stay bounded while the cluster is down; a resize of the image
# in the cluster reaches a logged-in initiator as CAPACITY DATA HAS CHANGED.
source "$(dirname "$0")/lib.sh"
RBD_CLIENT_BIN=${RBD_CLIENT_BIN:?path of e2e-rbd-client}
root=$(cd "$(dirname "$0")/../.." && pwd)

CEPH=$WORK/ceph
SECOND_PID=""
finish() {
    [ -z "$SECOND_PID" ] || kill -KILL "$SECOND_PID" 2>/dev/null || true
    # The targets go before the cluster, whose stop would otherwise wait for their sessions.
    [ -z "${TARGET_PID:-}" ] || kill -KILL "$TARGET_PID" 2>/dev/null || true
    bash "$root/scripts/ceph-stop.sh" "$CEPH" >/dev/null 2>&1 || true
    cleanup
}
trap finish EXIT

conf=$(timeout 90 bash "$root/scripts/ceph-start.sh" "$CEPH" 2>"$WORK/ceph-start.err" | tail -1) ||
    fail "the cluster did not start: $(tail -5 "$WORK/ceph-start.err")"
rbd_create() { run 30 rbd -c "$conf" create "rbd/$1" --size "$2"; }
timeout_s=3

# The suites, each on an image of its own.
CU_UNIT=rbd CU_CEPH_CONF=$conf CU_TARGET_ARGS="--rbd-conf $conf --rbd-timeout $timeout_s" \
    CU_SUITES='SCSI\.(Read10|Read16|Write10|Write16|Unmap|WriteSame10|WriteSame16|CompareAndWrite)' \
    bash "$(dirname "$0")/iscsi-test-cu.sh" || fail "libiscsi's suites on RBD units"

# QEMU: a random image in and out, byte for byte.
T=iqn.2026-01.org.example:rbd
rbd_create qemu 64M
start_target --log-level warning --rbd-conf "$conf" --target "$T" --lun rbd:rbd/qemu
head -c $((32 << 20)) /dev/urandom >"$WORK/in.raw"
run 60 qemu-img convert -n -f raw -O raw "$WORK/in.raw" "$URL_BASE/$T/0"
run 60 qemu-img convert -f raw -O raw "$URL_BASE/$T/0" "$WORK/out.raw"
cmp "$WORK/in.raw" <(head -c $((32 << 20)) "$WORK/out.raw") ||
    fail "the image read back from the RBD unit differs from the one written"
# A resize in the cluster: the logged-in session is told, and sees the new size.
run 30 "$RBD_CLIENT_BIN" resize "$URL_BASE/$T/0" "rbd -c $conf resize --no-progress rbd/qemu --size 96M"
[ "$(cat "$WORK/last.out")" = $((96 << 20)) ] ||
    fail "READ CAPACITY (16) after the resize: $(cat "$WORK/last.out")"
stop_target TERM 10

# Two gateways over one image: each adds 300 to a counter with COMPARE AND WRITE.
rbd_create shared 16M
start_target --log-level warning --rbd-conf "$conf" --target "$T" --lun rbd:rbd/shared
first_url=$URL_BASE/$T/0
"$TARGET_BIN" --ports 3000-3259 --log-level warning --rbd-conf "$conf" --target "$T" \
    --lun rbd:rbd/shared >"$WORK/second.out" 2>"$WORK/second.err" &
SECOND_PID=$!
for i in $(seq 1 100); do
    second_port=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$WORK/second.out")
    [ -z "$second_port" ] || break
    sleep 0.1
done
[ -n "$second_port" ] || fail "the second gateway did not start: $(cat "$WORK/second.err")"
second_url=iscsi://127.0.0.1:$second_port/$T/0
timeout 120 "$RBD_CLIENT_BIN" count "$first_url" 300 >"$WORK/count1.out" 2>&1 &
one=$!
timeout 120 "$RBD_CLIENT_BIN" count "$second_url" 300 >"$WORK/count2.out" 2>&1 &
two=$!
wait "$one" || fail "gateway one: $(cat "$WORK/count1.out")"
wait "$two" || fail "gateway two: $(cat "$WORK/count2.out")"
run 30 "$RBD_CLIENT_BIN" get "$first_url"
[ "$(cat "$WORK/last.out")" = 600 ] ||
    fail "the counter is $(cat "$WORK/last.out") after 2 x 300 COMPARE AND WRITEs ($(cat "$WORK/count1.out"), $(cat "$WORK/count2.out"))"
echo "two gateways: $(cat "$WORK/count1.out"), $(cat "$WORK/count2.out")"
kill -TERM "$SECOND_PID"
stop_target TERM 10
wait "$SECOND_PID" || fail "the second gateway exited with an error"
SECOND_PID=""

# The OSD killed while writes go on: an error within the timeout (librbd fails after it, the
# command is answered at once), a session that goes on, a bounded logout and shutdown.
rbd_create outage 16M
start_target --log-level warning --rbd-conf "$conf" --rbd-timeout "$timeout_s" --target "$T" \
    --lun rbd:rbd/outage
run 60 "$RBD_CLIENT_BIN" outage "$URL_BASE/$T/0" "$(cat "$CEPH/run/osd.0.pid")" \
    $((3 * timeout_s))
echo "outage: $(tr '\n' ' ' <"$WORK/last.out")"
# Closing the image while the OSD is gone does not return; the host waits for it only so long.
stop_target TERM $((4 * timeout_s))
echo "rbd: passed"
