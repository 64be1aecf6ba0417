#!/usr/bin/env bash
# The host program itself: its arguments and exit statuses, what it prints, statistics, a file
# unit, and a prompt exit 0 on SIGTERM and SIGINT while initiators transfer.
source "$(dirname "$0")/lib.sh"

# Bad arguments: one line naming the argument, then the usage, exit status 2.
bad_args=("--ports 3000" "--ports a-b" "--ports 3240-3230" "--log-level loud" "--stats 0" "--lun ram:1M"
          "--target x --lun disk:1M" "--target x --lun ram:1000" "--target x --lun ram:1M:100"
          "--target iqn.2026-01.org.example:x --lun file:$WORK/missing.img" "--target x --target x"
          "--bogus" "--stats" "--target x")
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

# Errors of a configuration file name its line and key, without the usage, and come before
# any port is bound: a unit that cannot be opened, a name that is no iSCSI name.
printf '{"targets": [\n {"name": "iqn.2026-01.org.example:cfg",\n  "luns": ["file:%s/missing.img"]}]}\n' \
    "$WORK" >"$WORK/units.json"
printf '{"targets": [\n\n {"name": "disk0"}]}\n' >"$WORK/names.json"
for file in units names; do
    rc=0
    timeout 10 "$TARGET_BIN" --ports 3000-3259 --config "$WORK/$file.json" >/dev/null 2>"$WORK/bad.err" || rc=$?
    [ "$rc" -eq 2 ] || fail "--config $file.json exited with $rc, not 2: $(cat "$WORK/bad.err")"
    ! grep -q '^usage:' "$WORK/bad.err" || fail "--config $file.json printed the usage"
done
timeout 10 "$TARGET_BIN" --ports 3000-3259 --config "$WORK/units.json" >/dev/null 2>"$WORK/bad.err" || true
grep -q "^iscsi-target: $WORK/units.json:3: targets\[0\].luns\[0\]: Unable to open logical unit file" "$WORK/bad.err" ||
    fail "a unit of the file that cannot be opened: $(cat "$WORK/bad.err")"
timeout 10 "$TARGET_BIN" --ports 3000-3259 --config "$WORK/names.json" >/dev/null 2>"$WORK/bad.err" || true
grep -q "^iscsi-target: $WORK/names.json:3: targets\[0\].name: Invalid iSCSI target name \[disk0\]" "$WORK/bad.err" ||
    fail "a target name of the file that is no iSCSI name: $(cat "$WORK/bad.err")"

# A port that is taken: the error names it and the options that choose another, exit status 1.
start_target --target iqn.2026-01.org.example:holder
rc=0
timeout 10 "$TARGET_BIN" --ports "$PORT-$PORT" >"$WORK/busy.out" 2>"$WORK/busy.err" || rc=$?
[ "$rc" -eq 1 ] || fail "with $PORT busy, --ports $PORT-$PORT exited with $rc, not 1"
grep -qF "iscsi-target: Unable to find free port in [$PORT] on [0.0.0.0]. It is in use: choose another with --listen ADDR:PORT or --ports LOWER-UPPER." "$WORK/busy.err" ||
    fail "with $PORT busy, the error was: $(cat "$WORK/busy.err")"
stop_target TERM 5

# IPv4 and IPv6 side by side, portal groups 1 and 2: discovery names both, IPv6 in brackets.
start_target --listen 127.0.0.1 --listen '[::1]'
for _ in $(seq 1 50); do
    grep -q 'warning: no authentication' "$TARGET_ERR" && break
    sleep 0.1
done
port6=$(sed -n 's/^listening on \[::1\]:\([0-9]*\): iscsi:.*$/\1/p' "$TARGET_OUT")
[ -n "$port6" ] || fail "no IPv6 listening line: $(cat "$TARGET_OUT")"
grep -q 'warning: no authentication, listening on 127.0.0.1 and ::1:' "$TARGET_ERR" ||
    fail "the warning does not name the addresses: $(cat "$TARGET_ERR")"
run 20 iscsi-ls -s "iscsi://[::1]:$port6"
grep -qF "Target:iqn.2026-12.org.example:disk0 Portal:[::1]:$port6,2" "$WORK/last.out" ||
    fail "SendTargets over IPv6: $(cat "$WORK/last.out")"
grep -qF "Target:iqn.2026-12.org.example:disk0 Portal:127.0.0.1:$PORT,1" "$WORK/last.out" ||
    fail "SendTargets over IPv6 does not name the IPv4 portal: $(cat "$WORK/last.out")"
run 20 iscsi-ls -s "iscsi://127.0.0.1:$PORT"
grep -qF "Portal:127.0.0.1:$PORT,1" "$WORK/last.out" || fail "SendTargets over IPv4: $(cat "$WORK/last.out")"
run 20 iscsi-readcapacity16 "iscsi://[::1]:$port6/iqn.2026-12.org.example:disk0/0"
stop_target TERM 5

# Defaults: one 64 MiB RAM unit, its URL, the warning on standard error, statistics lines.
start_target --stats 1
grep -qx "iscsi://127.0.0.1:$PORT/iqn.2026-12.org.example:disk0/0 64 MiB, 512-byte blocks, read-write, RAM" "$TARGET_OUT" ||
    fail "the default target's URL is missing: $(cat "$TARGET_OUT")"
grep -q 'warning: no authentication, listening on every IPv4 address' "$TARGET_ERR" ||
    fail "the warning about authentication is missing: $(cat "$TARGET_ERR")"
url="$URL_BASE/iqn.2026-12.org.example:disk0/0"
run 20 iscsi-readcapacity16 "$url"
grep -q '^Total size:67108864$' "$WORK/last.out" || fail "the default unit is not 64 MiB: $(cat "$WORK/last.out")"
# Reads keep going while a statistics line is due.
timeout --kill-after=1 10 iscsi-perf -x 0 -m 2 -t 3 "$url" >/dev/null 2>&1 </dev/null || true
for _ in $(seq 1 30); do
    grep -Eq '^stats: connections [0-9]+, sessions [0-9]+, reads [1-9][0-9]*/s [1-9][0-9]* bytes/s, writes [0-9]+/s [0-9]+ bytes/s, commands in flight [0-9]+, unmapped [0-9]+ bytes, RAM units resident [0-9]+ bytes$' "$TARGET_OUT" && break
    sleep 0.1
done
grep -Eq '^stats: connections [0-9]+, sessions [0-9]+, reads [1-9][0-9]*/s [1-9][0-9]* bytes/s' "$TARGET_OUT" ||
    fail "no statistics line counted the reads: $(grep stats "$TARGET_OUT" || true)"
stop_target INT 5

# The warning says what anyone may do: a target whose units are all read-only can be read only.
start_target --target iqn.2026-01.org.example:ro --lun ram:1M,ro
for _ in $(seq 1 50); do
    grep -q 'warning: no authentication' "$TARGET_ERR" && break
    sleep 0.1
done
grep -q 'anyone who can reach port [0-9]* can read these units\.$' "$TARGET_ERR" ||
    fail "the warning about a read-only target: $(cat "$TARGET_ERR")"
stop_target TERM 5

# A file unit, and SIGTERM while two initiators read: exit 0 within a few seconds. The file's
# last 100 bytes are no whole block: left out, with a warning.
head -c $(((4 << 20) + 100)) /dev/urandom >"$WORK/disk.img"
start_target --log-level error --stats 1 --target iqn.2026-01.org.example:file --lun "file:$WORK/disk.img"
grep -q "warning: --lun file:$WORK/disk.img: the last 100 bytes of the file are not a whole block of 512 bytes and are left out." "$TARGET_ERR" ||
    fail "no warning about the partial last block: $(cat "$TARGET_ERR")"
url="$URL_BASE/iqn.2026-01.org.example:file/0"
run 20 iscsi-readcapacity16 "$url"
grep -q '^Total size:4194304$' "$WORK/last.out" || fail "the file unit is not 4 MiB: $(cat "$WORK/last.out")"
timeout --kill-after=1 30 iscsi-perf -x 0 -m 4 -t 25 "$url" >"$WORK/reader1.out" 2>&1 </dev/null &
p1=$!
timeout --kill-after=1 30 iscsi-perf -x 0 -m 4 -t 25 -b 16 "$url" >"$WORK/reader2.out" 2>&1 </dev/null &
p2=$!
# Transferring: two sessions, and reads in two statistics lines one after the other (each a
# rate over its own interval), with both readers still running.
transferring=""
for _ in $(seq 1 100); do
    reads=$(sed -n 's/^stats: connections 2, sessions 2, reads \([0-9]*\)\/s .*/\1/p' "$TARGET_OUT" | tail -n 2)
    if [ "$(echo "$reads" | wc -l)" -eq 2 ] && [ "$(echo "$reads" | head -n 1)" -gt 0 ] &&
        [ "$(echo "$reads" | tail -n 1)" -gt 0 ]; then
        transferring=yes
        break
    fi
    sleep 0.1
done
[ -n "$transferring" ] || fail "the readers were not transferring: $(grep stats "$TARGET_OUT" || true); $(cat "$WORK/reader1.out" "$WORK/reader2.out")"
kill -0 "$p1" && kill -0 "$p2" || fail "a reader ended before the signal: $(cat "$WORK/reader1.out" "$WORK/reader2.out")"
stop_target TERM 5
# Each reader ends because the target went away (status 1 and its error), not by its timeout.
for reader in 1 2; do
    pid=$p1
    [ "$reader" -eq 2 ] && pid=$p2
    rc=0
    wait "$pid" || rc=$?
    [ "$rc" -eq 1 ] || fail "reader $reader exited with $rc, not 1 (124: its timeout): $(tail -c 400 "$WORK/reader$reader.out")"
    grep -q 'iops current [1-9]' "$WORK/reader$reader.out" || fail "reader $reader read nothing: $(cat "$WORK/reader$reader.out")"
    grep -Eq 'socket error|Connection (refused|reset)|Broken pipe' "$WORK/reader$reader.out" ||
        fail "reader $reader did not end on the lost connection: $(tail -c 400 "$WORK/reader$reader.out")"
done
echo "host program: passed"
