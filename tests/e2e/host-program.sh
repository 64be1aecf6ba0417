#!/usr/bin/env bash
# The host program itself: its arguments and exit statuses, what it prints, statistics, a file
# unit, and a prompt exit 0 on SIGTERM and SIGINT while initiators transfer.
source "$(dirname "$0")/lib.sh"

# Bad arguments: one line naming the argument, then the usage, exit status 2.
bad_args=("--ports 3000" "--ports a-b" "--ports 3240-3230" "--log-level loud" "--stats 0" "--lun ram:1M"
          "--target x --lun disk:1M" "--target x --lun ram:1000" "--target x --lun ram:1M:100"
          "--target x --lun file:$WORK/missing.img" "--target x --target x" "--bogus" "--stats")
for args in "${bad_args[@]}"; do
    rc=0
    # shellcheck disable=SC2086
    timeout 10 "$TARGET_BIN" $args >"$WORK/bad.out" 2>"$WORK/bad.err" || rc=$?
    [ "$rc" -eq 2 ] || fail "'iscsi-target $args' exited with $rc, not 2: $(cat "$WORK/bad.err")"
    first=$(head -1 "$WORK/bad.err")
    word=${args##* }
    [[ "$first" == "iscsi-target: bad argument "*"$word"* ]] ||
        fail "'iscsi-target $args' did not name '$word' on its first line: $first"
    grep -q '^usage: iscsi-target ' "$WORK/bad.err" || fail "'iscsi-target $args' printed no usage"
done

# No free port in the search order: the library's error, exit status 1.
start_target --target iqn.2026-01.org.example:holder
if [ "$PORT" -eq 3260 ]; then
    fail "a search from 3000 ended on 3260"
fi
if timeout 3 bash -c ": </dev/tcp/127.0.0.1/3260" 2>/dev/null; then
    echo "port 3260 is in use on this machine: skipping the no-free-port check"
else
    # Hold 3260 with a second program, then ask for 3260-3261 only.
    holder_out=$WORK/holder.out
    "$TARGET_BIN" --ports 3260-3261 --target iqn.2026-01.org.example:h >"$holder_out" 2>/dev/null &
    holder=$!
    for _ in $(seq 1 50); do grep -q listening "$holder_out" && break; sleep 0.1; done
    if grep -q 'listening on port 3260' "$holder_out"; then
        rc=0
        timeout 10 "$TARGET_BIN" --ports 3260-3261 >"$WORK/busy.out" 2>"$WORK/busy.err" || rc=$?
        [ "$rc" -eq 1 ] || fail "with 3260 busy, --ports 3260-3261 exited with $rc, not 1"
        grep -q 'Unable to find free port.' "$WORK/busy.err" ||
            fail "with 3260 busy, the error was: $(cat "$WORK/busy.err")"
    fi
    kill -TERM "$holder"
    wait "$holder" || fail "the program holding 3260 did not exit 0 on SIGTERM"
fi
stop_target TERM 5

# Defaults: one 64 MiB RAM unit, its URL, the warning on standard error, statistics lines.
start_target --stats 1
grep -qx "iscsi://127.0.0.1:$PORT/iqn.2026-12.org.example:disk0/0" "$TARGET_OUT" ||
    fail "the default target's URL is missing: $(cat "$TARGET_OUT")"
grep -q 'warning: no authentication, listening on every IPv4 address' "$TARGET_ERR" ||
    fail "the warning about authentication is missing: $(cat "$TARGET_ERR")"
url="$URL_BASE/iqn.2026-12.org.example:disk0/0"
run 20 iscsi-readcapacity16 "$url"
grep -q '^Total size:67108864$' "$WORK/last.out" || fail "the default unit is not 64 MiB: $(cat "$WORK/last.out")"
# Reads keep going while a statistics line is due.
timeout --kill-after=1 10 iscsi-perf -x 0 -m 2 -t 3 "$url" >/dev/null 2>&1 </dev/null || true
for _ in $(seq 1 30); do
    grep -Eq '^stats: connections [0-9]+, sessions [0-9]+, reads [1-9][0-9]* \([0-9.]+ MB/s\), writes [0-9]+ \([0-9.]+ MB/s\), commands in flight [0-9]+, unmapped [0-9]+ bytes, RAM units resident [0-9]+ bytes$' "$TARGET_OUT" && break
    sleep 0.1
done
grep -Eq '^stats: connections [0-9]+, sessions [0-9]+, reads [1-9][0-9]* \([0-9.]+ MB/s\)' "$TARGET_OUT" ||
    fail "no statistics line counted the reads: $(grep stats "$TARGET_OUT" || true)"
stop_target INT 5

# A file unit, and SIGTERM while two initiators read: exit 0 within a few seconds. The file's
# last 100 bytes are no whole block: left out, with a warning.
head -c $(((4 << 20) + 100)) /dev/urandom >"$WORK/disk.img"
start_target --log-level error --target iqn.2026-01.org.example:file --lun "file:$WORK/disk.img"
grep -q "warning: --lun file:$WORK/disk.img: the last 100 bytes of the file are not a whole block of 512 bytes and are left out." "$TARGET_ERR" ||
    fail "no warning about the partial last block: $(cat "$TARGET_ERR")"
url="$URL_BASE/iqn.2026-01.org.example:file/0"
run 20 iscsi-readcapacity16 "$url"
grep -q '^Total size:4194304$' "$WORK/last.out" || fail "the file unit is not 4 MiB: $(cat "$WORK/last.out")"
timeout --kill-after=1 20 iscsi-perf -x 0 -m 4 -t 15 "$url" >/dev/null 2>&1 </dev/null &
p1=$!
timeout --kill-after=1 20 iscsi-perf -x 0 -m 4 -t 15 -b 16 "$url" >/dev/null 2>&1 </dev/null &
p2=$!
sleep 1.5
stop_target TERM 5
kill -KILL "$p1" "$p2" 2>/dev/null || true
wait "$p1" "$p2" 2>/dev/null || true
echo "host program: passed"
