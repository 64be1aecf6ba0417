#!/usr/bin/env bash
# QEMU's iSCSI client: a 32 MiB random image into a LUN and back out, byte for byte, also with
# header digests; qemu-img
# info reports the unit's size; a discard of a whole RAM unit leaves it reading as zeros and
# gives its memory back.
source "$(dirname "$0")/lib.sh"

T=iqn.2026-01.org.example:qemu
start_target --log-level warning --stats 1 --target "$T" --lun ram:32M --lun ram:48M \
    --lun ram:64M
head -c $((32 << 20)) /dev/urandom >"$WORK/in.raw"

run 60 qemu-img convert -n -f raw -O raw "$WORK/in.raw" "$URL_BASE/$T/0"
run 60 qemu-img convert -f raw -O raw "$URL_BASE/$T/0" "$WORK/out.raw"
cmp "$WORK/in.raw" "$WORK/out.raw" || fail "the image read back from LUN 0 differs from the one written"
# The same with header digests: QEMU offers only CRC32C, so the login agrees to it or fails.
digested() {
    echo "json:{\"driver\":\"raw\",\"file\":{\"driver\":\"iscsi\",\"transport\":\"tcp\",\"portal\":\"127.0.0.1:$PORT\",\"target\":\"$T\",\"lun\":$1,\"header-digest\":\"crc32c\"}}"
}
run 60 qemu-img convert -n -f raw -O raw "$WORK/in.raw" "$(digested 1)"
run 60 qemu-img convert -f raw -O raw "$(digested 1)" "$WORK/digested.raw"
cmp -n $((32 << 20)) "$WORK/in.raw" "$WORK/digested.raw" ||
    fail "the image read back with header digests differs from the one written"

run 30 qemu-img info "$URL_BASE/$T/1"
grep -q 'virtual size: 48 MiB (50331648 bytes)' "$WORK/last.out" ||
    fail "qemu-img info did not report 48 MiB: $(cat "$WORK/last.out")"
# The resident size of the RAM units from the first statistics line printed after now.
resident_after_now() {
    local seen i
    seen=$(grep -c '^stats:' "$TARGET_OUT" || true)
    for i in $(seq 1 50); do
        if [ "$(grep -c '^stats:' "$TARGET_OUT" || true)" -gt "$((seen + 1))" ]; then
            grep '^stats:' "$TARGET_OUT" | tail -1 | sed -n 's/.*RAM units resident \([0-9]*\) bytes$/\1/p'
            return 0
        fi
        sleep 0.1
    done
    fail "no statistics line within 5 s"
}

head -c $((64 << 20)) /dev/urandom >"$WORK/full.raw"
run 60 qemu-img convert -n -f raw -O raw "$WORK/full.raw" "$URL_BASE/$T/2"
before=$(resident_after_now)
[ "$before" -ge $((96 << 20)) ] || fail "RAM units resident $before bytes after writing 32 + 64 MiB"
run 60 qemu-io -f raw -d unmap -c 'discard 0 64M' "$URL_BASE/$T/2"
run 60 qemu-io -f raw -c 'read -P 0 0 64M' "$URL_BASE/$T/2"
after=$(resident_after_now)
[ "$after" -le $((before - (63 << 20))) ] ||
    fail "the discard gave back $((before - after)) bytes of the 64 MiB unit's memory"
grep '^stats:' "$TARGET_OUT" | tail -1 | grep -q 'unmapped 67108864 bytes' ||
    fail "the statistics do not count 64 MiB unmapped: $(grep '^stats:' "$TARGET_OUT" | tail -1)"
stop_target TERM 5
echo "qemu-img: passed"
