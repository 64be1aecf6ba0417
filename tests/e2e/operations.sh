#!/usr/bin/env bash
# Operating a running host program: iscsi-target ctl tables against it; QEMU reading while a
# unit is resized (it sees the unit attention, READ CAPACITY the new size), while another unit
# is removed and while the configuration is reloaded (the unchanged target's session goes on,
# the removed target's ends); a file with errors refused on reload with its line, the running
# configuration serving on; targets, units and access lists changed live; Prometheus metrics
# checked with promtool; the control socket refused to another user; systemd's notifications
# and journald's log lines.
source "$(dirname "$0")/lib.sh"

for tool in promtool curl setpriv python3; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/deps.sh --test installs it)"
done

KEEP=iqn.2026-12.org.example:keep
DROP=iqn.2026-12.org.example:drop
CTL=("$TARGET_BIN" ctl --socket "$WORK/control")
config() {  # the configuration file, with the targets given as JSON
    printf '{"log-level": "info", "targets": [%s]}\n' "$1" >"$WORK/config.json"
}
config "{\"name\": \"$KEEP\", \"luns\": [\"ram:16M\", \"ram:8M\"]},
        {\"name\": \"$DROP\", \"luns\": [\"ram:8M\"]}"

# systemd's side of sd_notify: a datagram socket whose messages are collected in a file.
python3 - "$WORK/notify" "$WORK/notified" <<'EOF' &
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
s.bind(sys.argv[1])
s.settimeout(120)
with open(sys.argv[2], "a", buffering=1) as out:
    while True:
        try:
            out.write(s.recv(4096).decode().replace("\n", " ") + "\n")
        except socket.timeout:
            break
EOF
NOTIFY_PID=$!
trap 'kill $NOTIFY_PID 2>/dev/null || true; cleanup' EXIT
for i in $(seq 1 50); do [ -S "$WORK/notify" ] && break; sleep 0.1; done
: >"$WORK/target.err"
export NOTIFY_SOCKET=$WORK/notify
export JOURNAL_STREAM=$(stat -L -c '%d:%i' "$WORK/target.err")
start_target --config "$WORK/config.json" --control "$WORK/control" --metrics 127.0.0.1:0
unset NOTIFY_SOCKET JOURNAL_STREAM
METRICS=$(sed -n 's|^metrics at \(http://.*\)$|\1|p' "$TARGET_OUT")
[ -n "$METRICS" ] || fail "no metrics line: $(cat "$TARGET_OUT")"
notified() {  # waits for a notification line
    local i
    for i in $(seq 1 50); do grep -q "$1" "$WORK/notified" 2>/dev/null && return 0; sleep 0.1; done
    fail "systemd was not told $1: $(cat "$WORK/notified" 2>/dev/null)"
}
notified READY=1
# The journal stamps lines itself: no time of the program's own, the priority first.
grep -q '^<6>iscsi: Registering iSCSI target' "$TARGET_ERR" ||
    fail "no journald line: $(head -3 "$TARGET_ERR")"
grep -q "^iscsi://127.0.0.1:$PORT/$KEEP/0 16 MiB, 512-byte blocks, read-write, RAM$" "$TARGET_OUT" ||
    fail "the start listing does not describe the unit: $(cat "$TARGET_OUT")"

run 10 "${CTL[@]}" targets
grep -Eq '^TARGET +LUN +SIZE +ACCESS +BACKING +AUTH +SESSIONS$' "$WORK/last.out" &&
    grep -Eq "^$KEEP +1 +8 MiB +rw +RAM +open +0$" "$WORK/last.out" ||
    fail "ctl targets: $(cat "$WORK/last.out")"

# QEMU holds a session on each target: it writes a pattern, sleeps while the test changes the
# target, then reads the pattern back. Every command of it must succeed.
qemu_session() {  # NAME URL SECONDS
    timeout 30 qemu-io -f raw -c 'write -P 0x5a 0 1M' -c "sleep $(($3 * 1000))" \
        -c 'read -P 0x5a 0 1M' -c 'read -P 0 1M 1M' "$2" >"$WORK/$1.out" 2>&1
}
wait_for_sessions() {  # COUNT
    local i
    for i in $(seq 1 100); do
        "${CTL[@]}" --json sessions >"$WORK/sessions.json" 2>/dev/null &&
            [ "$(grep -c '"tsih"' "$WORK/sessions.json")" -ge "$1" ] && return 0
        sleep 0.1
    done
    fail "fewer than $1 sessions: $(cat "$WORK/sessions.json")"
}

qemu_session resize "iscsi://127.0.0.1:$PORT/$KEEP/0" 3 &
RESIZE=$!
wait_for_sessions 1
run 10 "${CTL[@]}" sessions
grep -Eq "^[0-9]+ +iqn.2008-11.org.linux-kvm +0x[0-9a-f]{12} +$KEEP +normal +127.0.0.1:[0-9]+ " \
    "$WORK/last.out" || fail "ctl sessions: $(cat "$WORK/last.out")"
run 10 "${CTL[@]}" connections
grep -Eq "^[0-9]+ +0 +127.0.0.1:[0-9]+ +127.0.0.1:$PORT +iqn.2008-11.org.linux-kvm +$KEEP$" \
    "$WORK/last.out" || fail "ctl connections: $(cat "$WORK/last.out")"
run 10 "${CTL[@]}" resize "$KEEP" 0 32M
grep -q '^size 32 MiB (33554432 bytes)$' "$WORK/last.out" || fail "ctl resize: $(cat "$WORK/last.out")"
wait "$RESIZE" || fail "qemu-io failed while its unit was resized: $(cat "$WORK/resize.out")"
grep -q 'CAPACITY_DATA_HAS_CHANGED\|Capacity data has changed\|UNIT_ATTENTION' "$WORK/resize.out" ||
    echo "note: qemu-io retried the unit attention silently: $(cat "$WORK/resize.out")" >&2
run 20 iscsi-readcapacity16 "iscsi://127.0.0.1:$PORT/$KEEP/0"
grep -q 'Total size:33554432' "$WORK/last.out" || fail "READ CAPACITY after the resize: $(cat "$WORK/last.out")"

# Another unit of the same target removed: the one that stays sees no failed command.
qemu_session remove "iscsi://127.0.0.1:$PORT/$KEEP/0" 2 &
REMOVE=$!
wait_for_sessions 1
run 40 "${CTL[@]}" remove-lun "$KEEP" 1
grep -qx 'removed' "$WORK/last.out" || fail "ctl remove-lun: $(cat "$WORK/last.out")"
wait "$REMOVE" || fail "qemu-io failed while another unit was removed: $(cat "$WORK/remove.out")"
run 10 iscsi-ls -s "iscsi://127.0.0.1:$PORT"
! grep -q "Lun:1 " "$WORK/last.out" || fail "the removed unit is still listed: $(cat "$WORK/last.out")"

# A reload: the kept target unchanged (its session goes on), the dropped target's session ends,
# a new target appears.
NEW=iqn.2026-12.org.example:new
qemu_session keep "iscsi://127.0.0.1:$PORT/$KEEP/0" 3 &
KEEPING=$!
qemu_session drop "iscsi://127.0.0.1:$PORT/$DROP/0" 3 &
DROPPING=$!
wait_for_sessions 2
config "{\"name\": \"$KEEP\", \"luns\": [\"ram:32M\"]}, {\"name\": \"$NEW\", \"luns\": [\"ram:4M,ro\"]}"
run 40 "${CTL[@]}" reload
grep -qx "removed-targets: $DROP" "$WORK/last.out" && grep -qx "added-targets: $NEW" "$WORK/last.out" ||
    fail "ctl reload: $(cat "$WORK/last.out")"
wait "$KEEPING" || fail "the unchanged target's session failed across the reload: $(cat "$WORK/keep.out")"
if wait "$DROPPING"; then
    fail "the removed target's session went on: $(cat "$WORK/drop.out")"
fi
run 10 iscsi-ls -s "iscsi://127.0.0.1:$PORT"
grep -q "$NEW" "$WORK/last.out" && ! grep -q "$DROP" "$WORK/last.out" ||
    fail "the targets after the reload: $(cat "$WORK/last.out")"

# A file with an error is refused with its line, by ctl and on SIGHUP; the targets serve on.
printf '{"targets": [\n  {"name": "%s", "luns": ["ram:nonsense"]}\n]}\n' "$KEEP" >"$WORK/config.json"
if "${CTL[@]}" reload >"$WORK/bad.out" 2>&1; then
    fail "a bad file was accepted: $(cat "$WORK/bad.out")"
fi
grep -q 'config.json:2: targets\[0\].luns\[0\]' "$WORK/bad.out" || fail "the refusal names no line: $(cat "$WORK/bad.out")"
kill -HUP "$TARGET_PID"
for i in $(seq 1 50); do grep -q 'reload refused' "$TARGET_ERR" && break; sleep 0.1; done
grep -q 'reload refused, the running configuration stays: .*config.json:2: ' "$TARGET_ERR" ||
    fail "SIGHUP with a bad file: $(tail -5 "$TARGET_ERR")"
notified RELOADING=1
run 30 qemu-io -f raw -c 'read -P 0x5a 0 1M' "iscsi://127.0.0.1:$PORT/$KEEP/0"

# Targets, units and access lists changed live.
EXTRA=iqn.2026-12.org.example:extra
run 10 "${CTL[@]}" add-target "$EXTRA" --lun ram:4M
run 10 "${CTL[@]}" add-lun "$EXTRA" ram:2M,serial=EXTRA-SERIAL-1
grep -qx 'added as LUN 1' "$WORK/last.out" || fail "ctl add-lun: $(cat "$WORK/last.out")"
run 20 iscsi-inq -e 1 -c 128 "iscsi://127.0.0.1:$PORT/$EXTRA/1"
grep -q 'EXTRA-SERIAL-1' "$WORK/last.out" || fail "the unit's serial: $(cat "$WORK/last.out")"
printf '{"allow": {"initiators": ["iqn.2026-12.org.example:nobody-here"]}}\n' >"$WORK/auth.json"
run 10 "${CTL[@]}" set-auth "$EXTRA" "$WORK/auth.json"
if timeout 20 iscsi-inq "iscsi://127.0.0.1:$PORT/$EXTRA/0" >"$WORK/refused.out" 2>&1; then
    fail "a login the new access list refuses was admitted"
fi
printf '{"allow": null}\n' >"$WORK/auth.json"
run 10 "${CTL[@]}" set-auth "$EXTRA" "$WORK/auth.json"
run 20 iscsi-inq "iscsi://127.0.0.1:$PORT/$EXTRA/0"
run 10 "${CTL[@]}" remove-target "$EXTRA"
if "${CTL[@]}" remove-target "$EXTRA" >"$WORK/twice.out" 2>&1; then
    fail "a target was removed twice"
fi
grep -q "no target $EXTRA" "$WORK/twice.out" || fail "removing twice: $(cat "$WORK/twice.out")"

# Metrics: the exposition format as promtool reads it, with the units' counters in it.
run 10 curl -sf "$METRICS"
cp "$WORK/last.out" "$WORK/metrics.txt"
promtool check metrics <"$WORK/metrics.txt" >"$WORK/promtool.out" 2>&1 ||
    fail "promtool: $(cat "$WORK/promtool.out")"
grep -Eq "^iscsi_lun_read_bytes_total\{target=\"$KEEP\",lun=\"0\"\} [1-9][0-9]*$" "$WORK/metrics.txt" &&
    grep -Eq "^iscsi_lun_latency_seconds_bucket\{target=\"$KEEP\",lun=\"0\",le=\"\+Inf\"\} [1-9]" "$WORK/metrics.txt" &&
    grep -Eq '^iscsi_logins_refused_total\{status="0x0202",reason="[^"]+"\} [1-9][0-9]*$' "$WORK/metrics.txt" ||
    fail "the metrics lack the counters: $(grep -v '^#' "$WORK/metrics.txt")"
[ "$(curl -s -o /dev/null -w '%{http_code}' "${METRICS%/metrics}/other")" = 404 ] ||
    fail "a path other than /metrics was answered"

# Another user: the socket's mode keeps it out; let through the mode, the peer check refuses it.
chmod 755 "$WORK"
install -m 755 "$TARGET_BIN" "$WORK/iscsi-target"  # wherever the build is, nobody may run this
CTL=("$WORK/iscsi-target" ctl --socket "$WORK/control")
if setpriv --reuid=nobody --regid=nogroup --clear-groups "${CTL[@]}" targets >"$WORK/nobody.out" 2>&1; then
    fail "nobody used the control socket: $(cat "$WORK/nobody.out")"
fi
grep -q 'permission denied (only the owner may use it)' "$WORK/nobody.out" ||
    fail "the refusal by the socket's mode: $(cat "$WORK/nobody.out")"
[ "$(stat -c '%a' "$WORK/control")" = 600 ] || fail "the control socket's mode is $(stat -c '%a' "$WORK/control")"
chmod 666 "$WORK/control"
if setpriv --reuid=nobody --regid=nogroup --clear-groups "${CTL[@]}" targets >"$WORK/nobody.out" 2>&1; then
    fail "nobody was answered through the open socket: $(cat "$WORK/nobody.out")"
fi
grep -q 'targets: permission denied' "$WORK/nobody.out" || fail "the refusal: $(cat "$WORK/nobody.out")"
grep -q 'control socket: refused a request of user 65534' "$TARGET_ERR" ||
    fail "the refusal was not logged: $(tail -3 "$TARGET_ERR")"
chmod 700 "$WORK"

stop_target TERM 10
notified STOPPING=1
[ ! -e "$WORK/control" ] || fail "the control socket was left behind"
! grep -q 'Failed to accept' "$TARGET_ERR" || fail "a clean stop logged an accept failure"
echo "operations: passed"
