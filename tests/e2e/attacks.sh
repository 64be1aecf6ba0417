#!/usr/bin/env bash
# The attack table (tests/e2e/AttackTable.h) against the host program: for every row and
# target kind a fresh iscsi-target, a victim logged in, the attack, and the victim still reading
# back what it wrote. Then guessing (slowed, one warning per burst) and credentials that
# would let one secret answer for another (refused at start, naming both).
source "$(dirname "$0")/lib.sh"

ATTACK_BIN=${ATTACK_BIN:?path of iscsi-attack}

cat >"$WORK/target.json" <<JSON
{
    "log-level": "info",
    "targets": [
        {"name": "iqn.2026-01.org.example:open", "luns": ["ram:8M"]},
        {"name": "iqn.2026-01.org.example:chap", "luns": ["ram:8M"],
         "chap": {"user": "victim", "secret": "victim-secret-123",
                  "target-user": "iqn.2026-01.org.example:chap",
                  "target-secret": "chap-target-secret"}},
        {"name": "iqn.2026-01.org.example:mine", "luns": ["ram:8M"],
         "chap": {"user": "mallory", "secret": "mallory-secret-12",
                  "target-user": "iqn.2026-01.org.example:mine",
                  "target-secret": "mine-target-secret"}},
        {"name": "iqn.2026-01.org.example:listed", "luns": ["ram:8M"],
         "allow": {"initiators": ["iqn.2026-01.org.example:good-*"], "addresses": ["127.0.0.1"]}}
    ]
}
JSON
chmod 600 "$WORK/target.json"

rows=0
while read -r row kind action; do
    start_target --config "$WORK/target.json" --listen 127.0.0.1
    run 60 "$ATTACK_BIN" "$PORT" "$row" "$kind"
    echo "  $(cat "$WORK/last.out")"
    stop_target TERM 10
    rows=$((rows + 1))
done < <("$ATTACK_BIN" list)
[ "$rows" -ge 19 ] || fail "only $rows rows of the attack table ran"

# Guessing: every wrong response waits longer than the one before, and the whole burst is one
# warning in the log, without the secret.
start_target --config "$WORK/target.json" --listen 127.0.0.1
run 60 "$ATTACK_BIN" "$PORT" guess 4
sed 's/^/  /' "$WORK/last.out"
stop_target TERM 10
[ "$(grep -c 'CHAP login from' "$TARGET_ERR")" -eq 1 ] ||
    fail "the guesses were not logged once: $(grep 'CHAP' "$TARGET_ERR")"
! grep -q 'not-the-secret\|victim-secret' "$TARGET_ERR" || fail "a secret was logged"

# A target secret that is another target's initiator secret is refused at start.
sed 's/"target-secret": "mine-target-secret"/"target-secret": "victim-secret-123"/' \
    "$WORK/target.json" >"$WORK/reflect.json"
chmod 600 "$WORK/reflect.json"
rc=0
timeout 10 "$TARGET_BIN" --ports 3000-3259 --config "$WORK/reflect.json" >/dev/null 2>"$WORK/reflect.err" || rc=$?
[ "$rc" -ne 0 ] && grep -q 'iqn.2026-01.org.example:mine' "$WORK/reflect.err" &&
    grep -q 'iqn.2026-01.org.example:chap' "$WORK/reflect.err" ||
    fail "a target secret equal to another target's initiator secret was not refused ($rc): $(cat "$WORK/reflect.err")"
! grep -q 'victim-secret' "$WORK/reflect.err" || fail "the refusal printed the secret"

echo "attack table: $rows rows passed"
