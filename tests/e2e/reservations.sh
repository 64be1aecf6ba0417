#!/usr/bin/env bash
# Persistent reservations against the host program, with two initiator names: a fence_scsi-style
# fencing run, a cluster-validation-style run, APTPL across a restart and across SIGKILL at any
# moment (every restart must read a whole state: the last acknowledged one or the one after),
# and a damaged state file refused at start.
source "$(dirname "$0")/lib.sh"
PR=${PR_INITIATOR:?path of pr-initiator}

TARGET=iqn.2026-01.org.example:shared
NODE1=iqn.2026-01.org.example:node1
NODE2=iqn.2026-01.org.example:node2
STATE=$WORK/state
truncate -s 16M "$WORK/shared.img"
TARGET_ARGS=(--state-dir "$STATE" --target "$TARGET" --lun "file:$WORK/shared.img")

# pr NODE ISID COMMAND...: the output lines joined with "|".
pr() {
    local node=$1 isid=$2
    shift 2
    timeout --kill-after=2 20 "$PR" "$PORT" "$TARGET" "$node" "$isid" "$@" 2>"$WORK/pr.err" |
        paste -sd'|' || true
}

expect() {
    local what=$1 got=$2 want=$3
    [ "$got" = "$want" ] || fail "$what: got '$got', want '$want'"
}

start_target "${TARGET_ARGS[@]}"

# fence_scsi: every node registers its key (APTPL) and one reserves write exclusive, all
# registrants; fencing a node preempts and aborts its key, after which it can no longer write.
expect "nodes register" "$(pr $NODE1 1 'register 0x1 aptpl' 'reserve 7 0x1' 'write 0')" "GOOD|GOOD|GOOD"
expect "second node" "$(pr $NODE2 1 'register 0x2 aptpl' 'write 1' 'reservation')" "GOOD|GOOD|GOOD 7 0x0"
expect "fence node2" "$(pr $NODE1 1 'preempt-abort 7 0x1 0x2' 'keys')" "GOOD|GOOD 3 0x1"
expect "fenced node" "$(pr $NODE2 1 'write 1' 'write 1' 'read 1' 'register 0x2 aptpl')" \
    "CHECK 06/2a/05|CONFLICT|GOOD|GOOD"
expect "unfenced" "$(pr $NODE2 1 'write 1' 'keys')" "GOOD|GOOD 4 0x1 0x2"

# The state came through a restart, with the reservation.
stop_target TERM 5
start_target "${TARGET_ARGS[@]}"
expect "after restart" "$(pr $NODE2 1 'keys' 'reservation')" "GOOD 4 0x1 0x2|GOOD 7 0x0"
expect "clear" "$(pr $NODE1 1 'clear 0x1' 'keys')" "GOOD|GOOD 5"

# Cluster validation: node1 registers and reserves write exclusive, registrants only; node2,
# not registered, reads but neither writes nor reserves; registered, it writes; it takes the
# reservation over by preempting node1's key, and both clean up.
expect "node1 reserves" "$(pr $NODE1 2 'register 0xa1' 'reserve 5 0xa1')" "GOOD|GOOD"
expect "node2 outside" "$(pr $NODE2 2 'read 3' 'write 3' 'reserve 5 0xb2')" "GOOD|CONFLICT|CONFLICT"
expect "node2 registered" "$(pr $NODE2 2 'register 0xb2' 'write 3' 'reserve 5 0xb2')" "GOOD|GOOD|CONFLICT"
expect "node2 takes over" "$(pr $NODE2 2 'preempt 5 0xb2 0xa1' 'reservation')" "GOOD|GOOD 5 0xb2"
expect "node1 preempted" "$(pr $NODE1 2 'tur' 'write 3' 'register 0xa1')" "CHECK 06/2a/05|CONFLICT|GOOD"
expect "cleanup" "$(pr $NODE2 2 'release 5 0xb2' 'unregister' 'keys')" "GOOD|GOOD|GOOD 10 0xa1"
expect "cleanup node1" "$(pr $NODE1 2 'tur' 'unregister' 'keys')" "CHECK 06/2a/04|GOOD|GOOD 11"

# SIGKILL while registrations change: each round a node re-registers with rising keys until the
# host program is killed, at a moment that varies; the restarted program must hold the last key
# acknowledged, or the next one (saved, its answer lost), never a torn or older state.
for round in 1 2 3 4 5 6; do
    base=$((round * 1000))
    commands=()
    for i in $(seq 1 400); do
        commands+=("register $((base + i)) aptpl")
    done
    timeout --kill-after=2 20 "$PR" "$PORT" "$TARGET" "$NODE1" 3 "${commands[@]}" \
        >"$WORK/kill.out" 2>/dev/null &
    writer=$!
    for _ in $(seq 1 100); do
        [ "$(grep -c GOOD "$WORK/kill.out" || true)" -ge 3 ] && break
        sleep 0.02
    done
    sleep "0.0$((RANDOM % 10))"
    kill -KILL "$TARGET_PID"
    wait "$TARGET_PID" 2>/dev/null || true
    TARGET_PID=""
    wait "$writer" 2>/dev/null || true
    acked=$(grep -c GOOD "$WORK/kill.out" || true)
    [ "$acked" -ge 3 ] || fail "round $round: only $acked registrations answered before the kill"
    start_target "${TARGET_ARGS[@]}"
    keys=$(pr $NODE2 9 'keys')
    key=$(awk '{print $3}' <<<"$keys")
    last=$(printf '0x%x' $((base + acked)))
    next=$(printf '0x%x' $((base + acked + 1)))
    [ "$key" = "$last" ] || [ "$key" = "$next" ] ||
        fail "round $round: $acked acknowledged, the restart holds '$keys' (want $last or $next)"
done
expect "last round cleared" "$(pr $NODE1 3 'unregister' 'keys' | cut -d' ' -f1,1)" "GOOD|GOOD"
stop_target TERM 5

# A damaged state is refused at start, naming the file and why.
file=$(ls "$STATE"/*.state | head -n 1)
[ -n "$file" ] || fail "no state file in $STATE"
printf 'iscsilib persistent reservations 1\ngeneration 3\n' >"$file"
rc=0
timeout 10 "$TARGET_BIN" --ports 3000-3259 "${TARGET_ARGS[@]}" >"$WORK/bad.out" 2>"$WORK/bad.err" || rc=$?
[ "$rc" -eq 1 ] || fail "a damaged state file: exit status $rc, want 1"
grep -q "state file $file is damaged: " "$WORK/bad.err" || fail "the refusal names no file: $(cat "$WORK/bad.err")"
echo "reservations: fencing, validation, restart, $round SIGKILL rounds and a damaged state all as expected"
