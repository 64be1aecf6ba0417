#!/usr/bin/env bash
# The Linux kernel's initiator (iscsi_tcp with open-iscsi's iscsid and iscsiadm) against the host
# program: a throwaway QEMU guest (TCG) boots the installed Debian kernel with an initramfs built
# here from the installed packages, runs the cases of kernel/guest-init.sh in one boot, and
# reports each case on its second serial port; this side checks them against the table below.
# The host's 127.0.0.1 is 10.0.2.2 from the guest (QEMU's user-mode network).
source "$(dirname "$0")/lib.sh"
HERE=$(cd "$(dirname "$0")" && pwd)
# GUEST_LIMIT: seconds from QEMU's start to its end, whatever the guest does
# KERNEL_KEEP=DIR keeps the guest's console, its results and the target's output in DIR
# KERNEL_PCAP=FILE captures the guest's packets (QEMU's filter-dump) into FILE
GUEST_LIMIT=${GUEST_LIMIT:-270}

# Expected result of every guest case (pass, or fail with the reason it still fails), so that a
# new failure and a new pass both stop the run.
declare -A expect=(
    [discovery]=pass
    [login]=pass
    [scsi-level]=pass
    [cache-and-fua]=pass
    [thin-ram]=pass
    [data-ram]=pass
    [data-file]=pass
    [relogin]=pass
    [kernel-log]=pass
    [link-down]=pass
    [chap]=pass
    [mutual-chap]=pass
    [persistent-reservations]=pass
    [window-of-one]=pass
    [live-resize]=pass
    [access-list]=pass
)
# The cases run, in this order.
order=(discovery login scsi-level cache-and-fua thin-ram data-ram data-file relogin kernel-log link-down
    chap mutual-chap persistent-reservations live-resize window-of-one access-list)

missing=()
for tool in qemu-system-x86_64 iscsid iscsiadm blkdiscard fstrim sg_inq sg_vpd md5sum; do
    command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ -x /bin/busybox ] && ! ldd /bin/busybox >/dev/null 2>&1 || missing+=("static /bin/busybox")
# The generic flavour of linux-image-amd64 (a cloud kernel beside it may lack drivers).
KERNEL=$(ls -v /boot/vmlinuz-*-amd64 2>/dev/null | grep -v -e -cloud- -e -rt- | tail -n 1 || true)
[ -n "$KERNEL" ] || missing+=("/boot/vmlinuz-*")
[ ${#missing[@]} -eq 0 ] || fail "missing ${missing[*]}; scripts/deps.sh --test installs them"
KVER=${KERNEL#/boot/vmlinuz-}
MODDIR=/lib/modules/$KVER
[ -f "$MODDIR/modules.dep" ] || fail "no $MODDIR/modules.dep for $KERNEL"

QEMU_PID=""
NARROW_PID=""
cleanup_guest() {
    local pid
    for pid in "$QEMU_PID" "$NARROW_PID"; do
        if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
            kill -KILL "$pid" 2>/dev/null || true
        fi
    done
    if [ -n "${KERNEL_KEEP:-}" ]; then
        mkdir -p "$KERNEL_KEEP" && cp "$WORK"/*.log "$WORK"/target.* "$KERNEL_KEEP"/ 2>/dev/null || true
    fi
    cleanup
}
trap cleanup_guest EXIT

# --- The initramfs: static busybox, the modules, open-iscsi and the tools with their libraries.
ROOT=$WORK/root
mkdir -p "$ROOT"/{bin,dev,etc/iscsi,lib/modules,lib64,mnt,proc,run,sys,tmp,var/lib/iscsi}
ln -s bin "$ROOT/sbin"
mkdir -p "$ROOT/usr" && ln -s ../bin "$ROOT/usr/bin" && ln -s ../bin "$ROOT/usr/sbin"
cp /bin/busybox "$ROOT/bin/busybox"
# Every applet but "busybox" itself, whose link would point at itself.
for applet in $(/bin/busybox --list); do
    [ "$applet" = busybox ] || ln -sf busybox "$ROOT/bin/$applet"
done

# A dynamic binary goes in with every library ldd lists, the loader included, at their paths.
add_binary() {
    local bin lib
    bin=$(command -v "$1") || fail "no $1"
    rm -f "$ROOT/bin/$1"
    cp -L "$bin" "$ROOT/bin/$1"
    for lib in $(ldd "$bin" | grep -o '/[^ ]*'); do
        [ -e "$ROOT$lib" ] && continue
        mkdir -p "$ROOT$(dirname "$lib")"
        cp -L "$lib" "$ROOT$lib"
    done
}
for tool in iscsid iscsiadm blkdiscard fstrim sg_inq sg_vpd sg_readcap sg_modes sg_persist; do
    add_binary "$tool"
done

# The modules and, from modules.dep, everything they need, loaded by insmod in dependency order.
declare -A module_path=() module_deps=() visited=()
while IFS= read -r line; do
    path=${line%%:*}
    name=${path##*/}
    name=${name%%.ko*}
    module_path[${name//-/_}]=$path
    module_deps[$path]=${line#*:}
done <"$MODDIR/modules.dep"
load_order=()
visit() {
    local dep
    [ -n "${visited[$1]:-}" ] && return 0
    visited[$1]=1
    for dep in ${module_deps[$1]}; do visit "$dep"; done
    load_order+=("$1")
}
for name in virtio_pci virtio_net crc32c_generic crct10dif_generic crc64_rocksoft_generic \
    iscsi_tcp sd_mod ext4; do
    if [ -n "${module_path[$name]:-}" ]; then
        visit "${module_path[$name]}"
    elif ! grep -q "/$name.ko" "$MODDIR/modules.builtin" 2>/dev/null; then
        fail "module $name is neither in $MODDIR/modules.dep nor built in"
    fi
done
: >"$ROOT/etc/modules"
for path in "${load_order[@]}"; do
    base=${path##*/}
    base=${base%%.ko*}.ko
    case "$path" in
        *.ko) cp "$MODDIR/$path" "$ROOT/lib/modules/$base" ;;
        *.ko.xz) xz -dc "$MODDIR/$path" >"$ROOT/lib/modules/$base" ;;
        *.ko.zst) zstd -qdc "$MODDIR/$path" >"$ROOT/lib/modules/$base" ;;
        *.ko.gz) gzip -dc "$MODDIR/$path" >"$ROOT/lib/modules/$base" ;;
        *) fail "module $path: unknown compression" ;;
    esac
    echo "$base" >>"$ROOT/etc/modules"
done

# --- The target: one unit per purpose, CHAP, mutual CHAP and an access list without the guest.
GUEST_NAME=iqn.2026-01.org.example:guest
PREFIX=iqn.2026-01.org.example
SECRET=initiator-secret-12
TSECRET=target-secret-456
head -c $((64 << 20)) /dev/zero >"$WORK/disk.img"
cat >"$WORK/target.json" <<JSON
{
    "log-level": "warning",
    "stats": 1,
    "targets": [
        {"name": "$PREFIX:ram", "luns": ["ram:64M"]},
        {"name": "$PREFIX:file", "luns": ["file:$WORK/disk.img"]},
        {"name": "$PREFIX:thin", "luns": ["ram:32M"]},
        {"name": "$PREFIX:chap", "luns": ["ram:8M"], "chap": {"user": "alice", "secret": "$SECRET"}},
        {"name": "$PREFIX:mutual", "luns": ["ram:8M"],
         "chap": {"user": "alice", "secret": "$SECRET", "target-user": "$PREFIX:mutual",
                  "target-secret": "$TSECRET"}},
        {"name": "$PREFIX:shared", "luns": ["ram:8M"]},
        {"name": "$PREFIX:grow", "luns": ["ram:8M"]},
        {"name": "$PREFIX:others", "luns": ["ram:8M"],
         "allow": {"initiators": ["$PREFIX:someone-else"]}}
    ]
}
JSON
chmod 600 "$WORK/target.json"
start_target --config "$WORK/target.json" --listen 127.0.0.1 --control "$WORK/control"

# A second host program whose sessions may have one command outstanding (a CmdSN window of 1).
"$TARGET_BIN" --ports 3000-3259 --listen 127.0.0.1 --log-level warning --queue-depth 1 \
    --target "$PREFIX:narrow" --lun ram:16M >"$WORK/narrow.out" 2>"$WORK/narrow.err" &
NARROW_PID=$!
for _ in $(seq 1 100); do
    NARROW_PORT=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$WORK/narrow.out")
    [ -z "$NARROW_PORT" ] || break
    kill -0 "$NARROW_PID" 2>/dev/null || fail "the second iscsi-target exited: $(cat "$WORK/narrow.err")"
    sleep 0.1
done
[ -n "$NARROW_PORT" ] || fail "the second iscsi-target printed no listening line within 10 s"

cat >"$ROOT/etc/e2e.env" <<ENV
PORTAL=10.0.2.2:$PORT
NARROW_PORTAL=10.0.2.2:$NARROW_PORT
CASES="${order[*]}"
PREFIX=$PREFIX
SECRET=$SECRET
TSECRET=$TSECRET
ENV
echo "InitiatorName=$GUEST_NAME" >"$ROOT/etc/iscsi/initiatorname.iscsi"
# iscsid admits only root's iscsiadm, by name.
echo "root:x:0:0:root:/:/bin/sh" >"$ROOT/etc/passwd"
echo "root:x:0:" >"$ROOT/etc/group"
cp "$HERE/kernel/guest-init.sh" "$ROOT/init"
chmod 755 "$ROOT/init"
(cd "$ROOT" && find . | /bin/busybox cpio -o -H newc 2>/dev/null) >"$WORK/initrd.cpio"

# --- The guest. Its first serial port is the console, its second the results; the monitor on a
# pipe sets the NIC's link down and up when the guest asks.
mkfifo "$WORK/monitor.in" "$WORK/monitor.out"
: >"$WORK/results.log"
start=$(date +%s)
timeout --kill-after=5 "$GUEST_LIMIT" qemu-system-x86_64 -accel tcg -m 512 -smp 2 -nodefaults \
    -no-reboot -display none -kernel "$KERNEL" -initrd "$WORK/initrd.cpio" \
    -append "console=ttyS0 panic=-1 loglevel=4" \
    -chardev file,id=console,path="$WORK/console.log" -serial chardev:console \
    -chardev file,id=results,path="$WORK/results.log" -serial chardev:results \
    -chardev pipe,id=monitor,path="$WORK/monitor" -mon chardev=monitor,mode=readline \
    -netdev user,id=net0 -device virtio-net-pci,netdev=net0,id=nic0 \
    ${KERNEL_PCAP:+-object filter-dump,id=dump0,netdev=net0,file=$KERNEL_PCAP} \
    >"$WORK/qemu.out" 2>&1 &
QEMU_PID=$!
exec 7<>"$WORK/monitor.in" 8<>"$WORK/monitor.out"

guest_fail() {
    echo "--- guest console (last lines):" >&2
    tail -n 60 "$WORK/console.log" >&2 || true
    echo "--- guest results:" >&2
    cat "$WORK/results.log" >&2 || true
    cat "$WORK/qemu.out" >&2 || true
    fail "$@"
}

# What the guest asks of this side, one "@@HOST ACTION" line each, done in order. A line still
# being written names no known action yet and is read again on the next round.
host_action() {
    case "$1" in
        link-down)
            # Longer than the guest's NOP interval and timeout together (5 + 5 s).
            echo "set_link nic0 off" >&7
            sleep 15
            echo "set_link nic0 on" >&7
            ;;
        resize)
            "$TARGET_BIN" ctl --socket "$WORK/control" resize "$PREFIX:grow" 0 16M >"$WORK/resize.out" 2>&1 ||
                echo "ctl resize failed: $(cat "$WORK/resize.out")" >&2
            ;;
        *) return 1 ;;
    esac
}
handled=0
while kill -0 "$QEMU_PID" 2>/dev/null; do
    mapfile -t actions < <(tr -d '\r' <"$WORK/results.log" | sed -n 's/^@@HOST //p')
    while [ "$handled" -lt "${#actions[@]}" ] && host_action "${actions[$handled]}"; do
        handled=$((handled + 1))
    done
    grep -q '^@@END' "$WORK/results.log" && break
    sleep 0.2
done
for _ in $(seq 1 50); do
    kill -0 "$QEMU_PID" 2>/dev/null || break
    sleep 0.2
done
rc=0
wait "$QEMU_PID" || rc=$?
QEMU_PID=""
elapsed=$(($(date +%s) - start))
tr -d '\r' <"$WORK/results.log" >"$WORK/results.txt"
[ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || guest_fail "the guest did not finish within ${GUEST_LIMIT}s"
grep -q '^@@END' "$WORK/results.txt" || guest_fail "the guest ended (QEMU status $rc) before its last case"
uname_r=$(sed -n 's/^@@UNAME //p' "$WORK/results.txt")
echo "guest kernel: $uname_r, ${elapsed}s from boot to poweroff"

# --- The results against the table.
bad=0
for name in "${order[@]}"; do
    line=$(grep -m1 "^@@CASE $name " "$WORK/results.txt" || true)
    got=$(echo "$line" | awk '{print tolower($3)}')
    detail=$(echo "$line" | cut -d' ' -f4-)
    want=${expect[$name]}
    if [ -z "$line" ]; then
        echo "  $name: NOT RUN (expected $want)"
        bad=1
    elif [ "$got" = "${want%%:*}" ]; then
        echo "  $name: $got as expected $detail"
    else
        echo "  $name: $got, expected $want: $detail"
        bad=1
    fi
done
while read -r line; do
    name=$(echo "$line" | awk '{print $2}')
    [ -n "${expect[$name]:-}" ] || { echo "  $name: not in the table: $line"; bad=1; }
done < <(grep '^@@CASE ' "$WORK/results.txt")
grep '^@@INFO ' "$WORK/results.txt" | sed 's/^@@INFO /  info: /' || true

# What the guest wrote to the file unit is in the file (read on this side, past every cache).
want_md5=$(sed -n 's/^@@MD5 file-48M //p' "$WORK/results.txt")
if [ -n "$want_md5" ]; then
    got_md5=$(head -c $((48 << 20)) "$WORK/disk.img" | md5sum | cut -d' ' -f1)
    [ "$got_md5" = "$want_md5" ] || { echo "  the file unit's first 48 MiB differ from what the guest wrote"; bad=1; }
fi

# The trims reached the thin unit: the host program counts the bytes its units unmapped, 2 MiB
# from each blkdiscard and from fstrim at least the 8 MiB of the file the guest wrote and removed.
if [ "${expect[thin-ram]}" = pass ]; then
    unmapped=$(grep '^stats: ' "$TARGET_OUT" | tail -n 1 | sed -n 's/.*, unmapped \([0-9]*\) bytes,.*/\1/p')
    [ "${unmapped:-0}" -ge $((10 << 20)) ] || { echo "  the target counted ${unmapped:-no} unmapped bytes"; bad=1; }
fi

[ "$bad" -eq 0 ] || guest_fail "the kernel initiator's cases differ from the table"
kill -TERM "$NARROW_PID"
rc=0
timeout 5 tail --pid="$NARROW_PID" -f /dev/null || rc=$?
[ "$rc" -eq 0 ] || fail "the second iscsi-target did not exit within 5 s of SIGTERM"
wait "$NARROW_PID" || fail "the second iscsi-target exited with status $? after SIGTERM"
NARROW_PID=""
stop_target TERM 5
echo "kernel initiator: passed"
