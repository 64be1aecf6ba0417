#!/usr/bin/env bash
# iscsi-ls, iscsi-inq and iscsi-readcapacity16 against two targets with three RAM units.
source "$(dirname "$0")/lib.sh"

A=iqn.2026-01.org.example:e2e-a
B=iqn.2026-01.org.example:e2e-b
start_target --target "$A" --lun ram:16M --lun ram:8M:4096 --target "$B" --lun ram:1M

run 20 iscsi-ls -s "$URL_BASE"
ls_out=$(cat "$WORK/last.out")
for name in "$A" "$B"; do
    grep -qx "Target:$name Portal:127.0.0.1:$PORT,1" <<<"$ls_out" ||
        fail "iscsi-ls did not list $name with portal 127.0.0.1:$PORT,1; it printed: $ls_out"
done
[ "$(grep -c '^Lun:.*Type:DIRECT_ACCESS' <<<"$ls_out")" -eq 3 ] ||
    fail "iscsi-ls did not list three direct-access units; it printed: $ls_out"

run 20 iscsi-inq "$URL_BASE/$A/0"
for line in 'Peripheral Device Type:DIRECT_ACCESS' 'Removable:0' 'Version Descriptor:0960 iSCSI'; do
    grep -q "$line" "$WORK/last.out" || fail "standard INQUIRY lacks '$line': $(cat "$WORK/last.out")"
done

run 20 iscsi-inq -e 1 -c 0 "$URL_BASE/$A/0"
for page in 0x00 0x80 0x83; do
    grep -q "^Page:$page" "$WORK/last.out" ||
        fail "supported VPD pages lack $page: $(cat "$WORK/last.out")"
done

# Serial numbers and designators tell units apart, so initiators never take two units for
# two paths to one.
serials=()
for lun in 0 1; do
    run 20 iscsi-inq -e 1 -c 128 "$URL_BASE/$A/$lun"
    serial=$(sed -n 's/^Unit Serial Number:\[\(.*\)\]$/\1/p' "$WORK/last.out")
    [ -n "$serial" ] || fail "VPD page 0x80 of LUN $lun has no serial: $(cat "$WORK/last.out")"
    serials+=("$serial")
    run 20 iscsi-inq -e 1 -c 131 "$URL_BASE/$A/$lun"
    grep -q "^Designator:\[.*$serial\]" "$WORK/last.out" ||
        fail "VPD page 0x83 of LUN $lun does not carry its serial $serial: $(cat "$WORK/last.out")"
done
[ "${serials[0]}" != "${serials[1]}" ] || fail "LUN 0 and LUN 1 report the same serial ${serials[0]}"

run 20 iscsi-readcapacity16 "$URL_BASE/$A/1"
grep -q '^LOGICAL BLOCK LENGTH IN BYTES:4096$' "$WORK/last.out" &&
    grep -q '^Total size:8388608$' "$WORK/last.out" ||
    fail "READ CAPACITY (16) of the 8 MiB unit with 4096-byte blocks: $(cat "$WORK/last.out")"
run 20 iscsi-readcapacity16 "$URL_BASE/$B/0"
grep -q '^Total size:1048576$' "$WORK/last.out" ||
    fail "READ CAPACITY (16) of the 1 MiB unit: $(cat "$WORK/last.out")"

# A login to a target that does not exist is refused with its status, so libiscsi reports it
# instead of trying to reconnect.
rc=0
timeout --kill-after=2 20 iscsi-inq "$URL_BASE/iqn.2026-01.org.example:absent/0" \
    >"$WORK/absent.out" 2>&1 || rc=$?
[ "$rc" -ne 0 ] && [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] ||
    fail "iscsi-inq of an absent target exited with status $rc: $(cat "$WORK/absent.out")"
grep -q 'Status: Target not found(515)' "$WORK/absent.out" ||
    fail "iscsi-inq of an absent target did not report the login status: $(cat "$WORK/absent.out")"

stop_target TERM 5
echo "libiscsi tools: passed"
