#!/usr/bin/env bash
# The README's CHAP example as written: its configuration file and the commands after it, on
# the ports the file names (3260), with libiscsi's tools.
source "$(dirname "$0")/lib.sh"

README=$(dirname "$0")/../../README.md
# The JSON block that starts with the file's name, and the indented commands right after it.
awk '/^```json$/ {open = 1; next}
     open && /^\/\/ \/etc\/iscsi-target.json/ {inblock = 1}
     open {open = 0}
     inblock && /^```$/ {exit}
     inblock {print}' "$README" >"$WORK/example.json"
[ -s "$WORK/example.json" ] || fail "the README has no configuration example"
awk 'after && /^    / {print substr($0, 5); next}
     after && NF {exit}
     found && /^```$/ {after = 1; next}
     /^\/\/ \/etc\/iscsi-target.json/ {found = 1}' "$README" >"$WORK/commands.sh"
[ "$(grep -c '^iscsi-' "$WORK/commands.sh")" -eq 3 ] ||
    fail "the commands after the example: $(cat "$WORK/commands.sh")"
chmod 600 "$WORK/example.json"

start_target --config "$WORK/example.json"
[ "$PORT" = 3260 ] || fail "the example listens on $PORT"
# The commands as written (with their continuations); every one must succeed.
timeout 60 bash -e "$WORK/commands.sh" >"$WORK/ran.out" 2>&1 ||
    fail "the README's commands failed: $(cat "$WORK/ran.out")"
grep -q 'Target:iqn.2026-12.org.example:db Portal:' "$WORK/ran.out" ||
    fail "iscsi-ls listed nothing: $(cat "$WORK/ran.out")"
[ "$(grep -c 'Vendor:QUELM' "$WORK/ran.out")" -eq 2 ] ||
    fail "iscsi-inq did not answer twice: $(cat "$WORK/ran.out")"
stop_target TERM 5
echo "readme chap: passed"
