#!/usr/bin/env bash
# QEMU's iSCSI client: a 32 MiB random image into a LUN and back out, byte for byte; qemu-img
# info reports the unit's size.
source "$(dirname "$0")/lib.sh"

T=iqn.2026-01.org.example:qemu
start_target --log-level warning --target "$T" --lun ram:32M --lun ram:48M
head -c $((32 << 20)) /dev/urandom >"$WORK/in.raw"

run 60 qemu-img convert -n -f raw -O raw "$WORK/in.raw" "$URL_BASE/$T/0"
run 60 qemu-img convert -f raw -O raw "$URL_BASE/$T/0" "$WORK/out.raw"
cmp "$WORK/in.raw" "$WORK/out.raw" || fail "the image read back from LUN 0 differs from the one written"

run 30 qemu-img info "$URL_BASE/$T/1"
grep -q 'virtual size: 48 MiB (50331648 bytes)' "$WORK/last.out" ||
    fail "qemu-img info did not report 48 MiB: $(cat "$WORK/last.out")"
stop_target TERM 5
echo "qemu-img: passed"
