#!/bin/sh
# /init of the throwaway guest of kernel-initiator.sh (busybox sh, PID 1). It loads the modules,
# configures the network, starts iscsid and runs the cases the host lists against the host
# program, writing one "@@CASE NAME PASS|FAIL DETAIL" line per case to the second serial port
# (/dev/ttyS1), then powers off. It asks the host for what only the host can do (the NIC's link,
# the unit's size) with "@@HOST ACTION" lines there. Details and the logs of failures go to the
# console (/dev/ttyS0).
export PATH=/bin
mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
mount -t tmpfs tmpfs /tmp
mount -t tmpfs tmpfs /run
mkdir -p /run/lock/iscsi /etc/iscsi/nodes /etc/iscsi/send_targets
exec 3>/dev/ttyS1 </dev/null
. /etc/e2e.env

say() { echo "$*" >&3; }
uptime_s() { cut -d' ' -f1 /proc/uptime; }
log() { echo "guest: $*"; }

CASE=""
FAILED=""
case_begin() {
    CASE=$1
    FAILED=""
    CASE_T0=$(date +%s)
    log "=== $CASE"
}
# check WHAT COMMAND...: runs COMMAND; on failure WHAT joins the case's failures, its output goes
# to the console, and the status is 1.
check() {
    what=$1
    shift
    t0=$(uptime_s)
    "$@" >/tmp/check.out 2>&1
    rc=$?
    # Steps of a second or more are named on the console with their time.
    took=$(echo "$t0 $(uptime_s)" | awk '{ printf "%.1f", $2 - $1 }')
    case "$took" in 0.*) ;; *) log "$CASE: $what took $took s" ;; esac
    if [ "$rc" -ne 0 ]; then
        FAILED="${FAILED:+$FAILED; }$what"
        log "$CASE: $what failed:"
        cat /tmp/check.out
        return 1
    fi
}
case_end() {
    if [ -z "$FAILED" ]; then
        say "@@CASE $CASE PASS ($(($(date +%s) - CASE_T0)) s)"
    else
        say "@@CASE $CASE FAIL $FAILED"
    fi
}

# Waits up to $2 tenths of a second for the shell condition $1.
wait_for() {
    n=0
    while [ "$n" -lt "$2" ]; do
        eval "$1" && return 0
        sleep 0.1
        n=$((n + 1))
    done
    return 1
}

# The node defaults: iscsiadm copies iscsid.conf into each node it creates. NOPs as open-iscsi
# sends them by default (after 5 s without a PDU, answered within 5 s); I/O waits a minute for a
# session to come back; a login gives up after 5 s.
write_iscsid_conf() {
    cat >/etc/iscsi/iscsid.conf <<EOF
iscsid.startup = /bin/true
node.startup = manual
node.session.initial_login_retry_max = 1
node.session.timeo.replacement_timeout = 60
node.conn[0].timeo.login_timeout = 5
node.conn[0].timeo.logout_timeout = 5
node.conn[0].timeo.noop_out_interval = 5
node.conn[0].timeo.noop_out_timeout = 5
EOF
    cat >>/etc/iscsi/iscsid.conf
}

# login TARGET: creates the node for the host's portal (SendTargets names 127.0.0.1, the
# guest's own loopback) from iscsid.conf and logs in.
login() {
    iscsiadm -m node -o new -T "$1" -p "$PORTAL" >/dev/null &&
        iscsiadm -m node -T "$1" -p "$PORTAL" --login
}
logout() {
    iscsiadm -m node -T "$1" -p "$PORTAL" --logout
}
forget() {
    iscsiadm -m node -T "$1" -p "$PORTAL" -o delete
}

# dev_of TARGET [INITIATOR]: the disk of the session with TARGET (and that initiator name), once
# it exists (up to 20 s).
dev_of() {
    n=0
    while [ "$n" -lt 100 ]; do
        for s in /sys/class/iscsi_session/session*; do
            [ "$(cat "$s/targetname" 2>/dev/null)" = "$1" ] || continue
            [ -z "$2" ] || [ "$(cat "$s/initiatorname" 2>/dev/null)" = "$2" ] || continue
            for b in "$s"/device/target*/*/block/*; do
                if [ -e "$b" ] && [ -b "/dev/${b##*/}" ]; then
                    echo "/dev/${b##*/}"
                    return 0
                fi
            done
        done
        sleep 0.2
        n=$((n + 1))
    done
    return 1
}
# The disks of the ram, file and thin targets, from case_login.
have_disks() { [ -b "$RAM" ] && [ -b "$FILE" ] && [ -b "$THIN" ]; }

# attr DEV NAME: the scsi_disk attribute NAME of DEV.
attr() {
    cat /sys/block/"${1#/dev/}"/device/scsi_disk/*/"$2"
}

set_attr() { # DEV NAME VALUE
    for f in /sys/block/"${1#/dev/}"/device/scsi_disk/*/"$2"; do
        echo "$3" >"$f" && [ "$(cat "$f")" = "$3" ] || return 1
    done
}

md5_of() { # FILE OFFSET_MIB LENGTH_MIB [dd flags]
    dd if="$1" bs=1M skip="$2" count="$3" $4 2>/dev/null | md5sum | cut -d' ' -f1
}
same_md5() { # DEV OFFSET_MIB LENGTH_MIB FLAGS: the device's range against the same range of /tmp/rnd
    # The source's sums are kept: md5 is slow under TCG.
    [ -f "/tmp/md5-$2-$3" ] || md5_of /tmp/rnd "$2" "$3" >"/tmp/md5-$2-$3"
    a=$(cat "/tmp/md5-$2-$3")
    b=$(md5_of "$1" "$2" "$3" "$4")
    echo "source $a device $b"
    [ "$a" = "$b" ]
}

# Writes 4 MiB, discards the middle 2 MiB: they read as zeros, the rest as written.
discard_reads_zeros() {
    dd if=/tmp/rnd of="$1" bs=1M count=4 oflag=direct 2>/dev/null &&
        blkdiscard -o $((1 << 20)) -l $((2 << 20)) "$1" || return 1
    [ "$(md5_of "$1" 1 2 iflag=direct)" = "$(md5_of /dev/zero 0 2)" ] ||
        { echo "the discarded range does not read as zeros"; return 1; }
    [ "$(md5_of "$1" 0 1 iflag=direct)" = "$(md5_of /tmp/rnd 0 1)" ] &&
        [ "$(md5_of "$1" 3 1 iflag=direct)" = "$(md5_of /tmp/rnd 3 1)" ] ||
        { echo "blocks beside the discarded range changed"; return 1; }
}

# The writes of data-ram and data-file: 16 MiB direct at 0, 16 MiB buffered at 16 MiB (written
# back by fsync, read after the page cache is dropped), four writers of 4 MiB at once from 32 MiB.
write_and_compare() {
    dev=$1
    check "direct write" dd if=/tmp/rnd of="$dev" bs=1M count=16 oflag=direct
    check "direct read-back" same_md5 "$dev" 0 16 iflag=direct
    check "buffered write" dd if=/tmp/rnd of="$dev" bs=1M skip=16 seek=16 count=16 conv=fsync
    echo 3 >/proc/sys/vm/drop_caches
    check "buffered read-back" same_md5 "$dev" 16 16
    pids=""
    for i in 0 1 2 3; do
        dd if=/tmp/rnd of="$dev" bs=64k skip=$((512 + i * 64)) seek=$((512 + i * 64)) count=64 \
            oflag=direct 2>/tmp/writer$i.err &
        pids="$pids $!"
    done
    rc=0
    for p in $pids; do wait "$p" || rc=1; done
    check "parallel writes" [ "$rc" -eq 0 ]
    check "parallel read-back" same_md5 "$dev" 32 16 iflag=direct
}

all_logged_in() {
    iscsiadm -m session -P 1 2>/dev/null | grep 'iSCSI Session State:' >/tmp/states &&
        ! grep -qv LOGGED_IN /tmp/states
}

# --- Start: modules, network, iscsid.
for m in $(cat /etc/modules); do
    insmod "/lib/modules/$m" || log "insmod $m failed"
done
say "@@UNAME $(uname -r)"
ip link set lo up
ip addr add 10.0.2.15/24 dev eth0
ip link set eth0 up
ip route add default via 10.0.2.2
# A receive buffer large enough that the guest's TCP window rarely closes: QEMU's user-mode
# network answers a closed window only with its persist timer, seconds later.
echo "4096 4194304 16777216" >/proc/sys/net/ipv4/tcp_rmem
write_iscsid_conf </dev/null
iscsid -f >/tmp/iscsid.log 2>&1 &
ISCSID=$!
wait_for "iscsiadm -m session >/dev/null 2>&1 || [ \$? -eq 21 ]" 50 || log "iscsid did not answer"
dd if=/dev/urandom of=/tmp/rnd bs=1M count=56 2>/dev/null
say "@@MD5 file-48M $(md5_of /tmp/rnd 0 48)"

# --- The cases, each a function case_NAME; the host lists those to run, in order ($CASES).

case_discovery() {
    iscsiadm -m discovery -t st -p "$PORTAL" -o nonpersistent >/tmp/discovery.out 2>&1
    check "SendTargets" [ $? -eq 0 ]
    cat /tmp/discovery.out
    for t in ram file thin shared grow chap mutual; do
        check "$t listed" grep -q " $PREFIX:$t\$" /tmp/discovery.out
    done
    check "the target refusing this initiator is not listed" eval "! grep -q others /tmp/discovery.out"
}

case_login() {
    for t in ram file thin; do
        check "login to $t" login "$PREFIX:$t"
    done
    RAM=$(dev_of "$PREFIX:ram")
    FILE=$(dev_of "$PREFIX:file")
    THIN=$(dev_of "$PREFIX:thin")
    check "disks of the sessions" [ -b "$RAM" -a -b "$FILE" -a -b "$THIN" ]
    log "ram $RAM, file $FILE, thin $THIN"
    check "ram is 64 MiB" [ "$(blockdev --getsize64 "$RAM")" = $((64 << 20)) ]
    check "file is 64 MiB" [ "$(blockdev --getsize64 "$FILE")" = $((64 << 20)) ]
}

# The standard INQUIRY claims SPC-4 (version 6): the kernel's scsi_level is that plus one.
case_scsi_level() {
    check "the disks of the login case" have_disks || return
    for d in "$RAM" "$FILE" "$THIN"; do
        level=$(cat /sys/block/${d#/dev/}/device/scsi_level)
        say "@@INFO $d: scsi_level $level, queue_depth $(cat /sys/block/${d#/dev/}/device/queue_depth)"
        check "$d scsi_level $level" [ "$level" = 7 ]
    done
}

# Neither unit of the host program keeps a volatile cache; both accept FUA (DPOFUA).
case_cache_and_fua() {
    check "the disks of the login case" have_disks || return
    for d in "$RAM" "$FILE"; do
        say "@@INFO $d: write_cache $(cat /sys/block/${d#/dev/}/queue/write_cache), cache_type $(attr "$d" cache_type), FUA $(attr "$d" FUA)"
        check "$d cache_type" [ "$(attr "$d" cache_type)" = "write through" ]
        check "$d write_cache" [ "$(cat /sys/block/${d#/dev/}/queue/write_cache)" = "write through" ]
        check "$d FUA" [ "$(attr "$d" FUA)" = 1 ]
    done
}

case_thin_ram() {
    check "the disks of the login case" have_disks || return
    mode=$(attr "$THIN" provisioning_mode)
    max=$(cat /sys/block/${THIN#/dev/}/queue/discard_max_bytes)
    say "@@INFO thin: provisioning_mode $mode, discard_max_bytes $max"
    check "provisioning_mode $mode" [ "$mode" = unmap -o "$mode" = writesame_16 ]
    check "discard_max_bytes $max" [ "$max" -gt 0 ]
    # The kernel's own choice of command, then the other one forced: UNMAP and WRITE SAME (16)
    # with UNMAP.
    check "blkdiscard ($mode) reads zeros" discard_reads_zeros "$THIN"
    for forced in unmap writesame_16; do
        [ "$forced" = "$mode" ] && continue
        check "provisioning_mode $forced forced" set_attr "$THIN" provisioning_mode "$forced"
        check "blkdiscard ($forced forced) reads zeros" discard_reads_zeros "$THIN"
    done
    check "provisioning_mode $mode again" set_attr "$THIN" provisioning_mode "$mode"
    check "mke2fs" mke2fs -q "$THIN"
    check "mount" mount -t ext2 "$THIN" /mnt
    if grep -q ' /mnt ' /proc/mounts; then
        dd if=/tmp/rnd of=/mnt/data bs=1M count=8 conv=fsync 2>/dev/null
        rm /mnt/data
        sync
        fstrim -v /mnt >/tmp/fstrim.out 2>&1
        check "fstrim" [ $? -eq 0 ]
        cat /tmp/fstrim.out
        check "fstrim trimmed bytes" grep -Eq '[1-9][0-9]* bytes\)? trimmed' /tmp/fstrim.out
        umount /mnt
    fi
}

case_data_ram() {
    check "the disks of the login case" have_disks || return
    write_and_compare "$RAM"
}

case_data_file() {
    check "the disks of the login case" have_disks || return
    write_and_compare "$FILE"
}

# Logout and login again: the unit keeps the data, a new disk appears.
case_relogin() {
    check "the disks of the login case" have_disks || return
    check "logout" logout "$PREFIX:ram"
    check "the disk is gone" wait_for "[ ! -b $RAM ]" 100
    check "login" iscsiadm -m node -T "$PREFIX:ram" -p "$PORTAL" --login
    RAM=$(dev_of "$PREFIX:ram")
    check "disk after login" [ -b "$RAM" ]
    check "data kept" same_md5 "$RAM" 0 48 iflag=direct
}

# Whatever the kernel logged so far about the target's disks and sessions.
case_kernel_log() {
    dmesg | grep -iE 'iscsi|connection[0-9]|session[0-9]|sd [0-9]+:|scsi' >/tmp/kernel.log
    cat /tmp/kernel.log
    check "no complaint about the target" eval "! grep -iE 'error|warn|fail|reject|sense key|unaligned|timed out|abort|reset|invalid|not supported|unsupported|offline' /tmp/kernel.log"
}

# The guest's link goes down (the host sets it through QEMU's monitor) for longer than the
# NOP interval and timeout while a writer runs: the kernel drops the connection, logs in again
# once the link is back, and every write that completed is on the unit. The writer writes
# 64 KiB direct at a time, cycling over 8 MiB from 48 MiB, and counts the writes it completed.
case_link_down() {
    check "the disks of the login case" have_disks || return
    dmesg -c >/dev/null
    rm -f /tmp/stop-writer
    echo 0 >/tmp/writes
    (
        i=0
        while [ ! -e /tmp/stop-writer ]; do
            block=$((768 + i % 128))
            dd if=/tmp/rnd of="$RAM" bs=64k skip=$block seek=$block count=1 oflag=direct \
                2>/tmp/link-dd.err || exit 1
            i=$((i + 1))
            echo "$i" >/tmp/writes
        done
    ) &
    writer=$!
    check "writes before the link goes down" wait_for "[ \$(cat /tmp/writes) -gt 4 ]" 100
    say "@@HOST link-down"
    check "carrier lost" wait_for "[ \$(cat /sys/class/net/eth0/carrier) = 0 ]" 100
    before=$(cat /tmp/writes)
    down=$(uptime_s)
    check "carrier back" wait_for "[ \$(cat /sys/class/net/eth0/carrier) = 1 ]" 300
    up=$(uptime_s)
    check "writes after the link is back" wait_for "[ \$(cat /tmp/writes) -gt $((before + 20)) ]" 900
    resumed=$(uptime_s)
    touch /tmp/stop-writer
    check "writer done" wait_for "! kill -0 $writer 2>/dev/null" 100
    wait "$writer"
    check "writer status" [ $? -eq 0 ]
    cat /tmp/link-dd.err
    writes=$(cat /tmp/writes)
    say "@@INFO link-down: $before writes before the link went down, $writes in all; link down at $down s, up at $up s, 20 more writes done at $resumed s"
    # The 64 KiB blocks written at least once are the source's.
    n=$((writes < 128 ? writes : 128))
    check "written data" same_md5 "$RAM" 48 $((n / 16)) iflag=direct
    dmesg >/tmp/link.log
    cat /tmp/link.log
    check "connection failed" grep -q 'detected conn error' /tmp/link.log
    # The idle sessions (file, thin) come back on iscsid's own retry schedule.
    check "every session logged in again" wait_for "all_logged_in" 300
    iscsiadm -m session -P 1 | grep 'iSCSI Session State:'
    check "I/O after recovery" same_md5 "$RAM" 0 8 iflag=direct
    check "file unit after recovery" same_md5 "$FILE" 0 8 iflag=direct
    sync
    for t in ram file thin; do logout "$PREFIX:$t" >/dev/null 2>&1; done
}

# CHAP from iscsid.conf: the right secret logs in, a wrong one and none are refused.
case_chap() {
    write_iscsid_conf <<EOF
node.session.auth.authmethod = CHAP
node.session.auth.username = alice
node.session.auth.password = $SECRET
EOF
    check "login with CHAP" login "$PREFIX:chap"
    check "disk" dev_of "$PREFIX:chap"
    check "logout" logout "$PREFIX:chap"
    forget "$PREFIX:chap"
    write_iscsid_conf <<EOF
node.session.auth.authmethod = CHAP
node.session.auth.username = alice
node.session.auth.password = wrong-secret-34
EOF
    login "$PREFIX:chap" >/tmp/login.out 2>&1
    rc=$?
    cat /tmp/login.out
    check "wrong secret refused with authentication failure (status $rc)" [ "$rc" -eq 24 ]
    forget "$PREFIX:chap"
    write_iscsid_conf </dev/null
    login "$PREFIX:chap" >/tmp/login.out 2>&1
    rc=$?
    cat /tmp/login.out
    check "no CHAP refused (status $rc)" [ "$rc" -eq 24 ]
    forget "$PREFIX:chap"
}

case_mutual_chap() {
    write_iscsid_conf <<EOF
node.session.auth.authmethod = CHAP
node.session.auth.username = alice
node.session.auth.password = $SECRET
node.session.auth.username_in = $PREFIX:mutual
node.session.auth.password_in = $TSECRET
EOF
    check "login with mutual CHAP" login "$PREFIX:mutual"
    check "disk" dev_of "$PREFIX:mutual"
    check "logout" logout "$PREFIX:mutual"
    forget "$PREFIX:mutual"
    write_iscsid_conf </dev/null
}

# Two sessions to one unit from one guest under two initiator names (iscsiadm ifaces):
# both register, the first reserves Write Exclusive, the second preempts and aborts it.
case_persistent_reservations() {
    for i in a b; do
        iscsiadm -m iface -I "if$i" -o new >/dev/null
        iscsiadm -m iface -I "if$i" -o update -n iface.initiatorname -v "$PREFIX:guest-$i" >/dev/null
        # With the portal group tag the node is a directory of one record per iface.
        iscsiadm -m node -o new -T "$PREFIX:shared" -p "$PORTAL,1" -I "if$i" >/dev/null
    done
    check "login through both ifaces" iscsiadm -m node -T "$PREFIX:shared" -p "$PORTAL" --login
    A=$(dev_of "$PREFIX:shared" "$PREFIX:guest-a")
    B=$(dev_of "$PREFIX:shared" "$PREFIX:guest-b")
    log "shared: $A as guest-a, $B as guest-b"
    if [ -b "$A" ] && [ -b "$B" ] && [ "$A" != "$B" ]; then
        check "register a1" sg_persist --out --register --param-sark=a1 "$A"
        check "register b2" sg_persist --out --register --param-sark=b2 "$B"
        check "both keys" eval "sg_persist --in --read-keys $B | grep -q 0xa1 && sg_persist --in --read-keys $A | grep -q 0xb2"
        check "reserve" sg_persist --out --reserve --param-rk=a1 --prout-type=1 "$A"
        check "the reservation seen from the other nexus" eval "sg_persist --in --read-reservation $B | grep -q 'Key=0xa1'"
        check "the holder writes" dd if=/tmp/rnd of="$A" bs=4k count=1 oflag=direct
        check "the other nexus reads" dd if="$B" of=/dev/null bs=4k count=1 iflag=direct
        check "the other nexus may not write" eval "! dd if=/tmp/rnd of=$B bs=4k count=1 oflag=direct"
        check "preempt and abort" sg_persist --out --preempt-abort --param-rk=b2 --param-sark=a1 --prout-type=1 "$B"
        check "the preempted key is gone" eval "! sg_persist --in --read-keys $B | grep -q 0xa1"
        # The preempted nexus hears of it with its next command (a unit attention), once.
        check "registrations preempted" eval "sg_persist --in --read-reservation $A 2>&1 | grep -q 'Registrations preempted'"
        check "the new holder" eval "sg_persist --in --read-reservation $A | grep -q 'Key=0xb2'"
        check "the preempted nexus may not write" eval "! dd if=/tmp/rnd of=$A bs=4k count=1 oflag=direct"
        check "the new holder writes" dd if=/tmp/rnd of="$B" bs=4k count=1 oflag=direct
        check "clear" sg_persist --out --clear --param-rk=b2 "$B"
        check "no reservation left" eval "! sg_persist --in --read-reservation $A | grep -q Key="
    else
        check "two disks for the shared unit" false
    fi
    iscsiadm -m node -T "$PREFIX:shared" -p "$PORTAL" --logout >/dev/null 2>&1
    iscsiadm -m node -T "$PREFIX:shared" -p "$PORTAL" -o delete >/dev/null 2>&1
}

# The unit grows while the session runs (the host resizes it through its control socket):
# iscsiadm's rescan shows the new size, the data stays, the new blocks take writes.
case_live_resize() {
    check "login" login "$PREFIX:grow"
    G=$(dev_of "$PREFIX:grow")
    if [ -b "$G" ]; then
        check "8 MiB" [ "$(blockdev --getsize64 "$G")" = $((8 << 20)) ]
        check "write" dd if=/tmp/rnd of="$G" bs=1M count=8 oflag=direct
        say "@@HOST resize"
        check "16 MiB after a rescan" wait_for "iscsiadm -m session -R >/dev/null 2>&1; [ \$(blockdev --getsize64 $G) = $((16 << 20)) ]" 200
        check "data kept" same_md5 "$G" 0 8 iflag=direct
        check "write to the new blocks" dd if=/tmp/rnd of="$G" bs=1M skip=8 seek=8 count=8 oflag=direct
        check "read back" same_md5 "$G" 0 16 iflag=direct
    fi
    logout "$PREFIX:grow" >/dev/null 2>&1
    forget "$PREFIX:grow" >/dev/null 2>&1
}

# A target that lets a session have one command outstanding (MaxCmdSN = ExpCmdSN): the kernel
# keeps to the window with four writers at once, and the data is whole.
case_window_of_one() {
    iscsiadm -m node -o new -T "$PREFIX:narrow" -p "$NARROW_PORTAL" >/dev/null
    check "login" iscsiadm -m node -T "$PREFIX:narrow" -p "$NARROW_PORTAL" --login || return
    N=$(dev_of "$PREFIX:narrow")
    check "disk" [ -b "$N" ] || return
    pids=""
    for i in 0 1 2 3; do
        dd if=/tmp/rnd of="$N" bs=64k skip=$((i * 64)) seek=$((i * 64)) count=64 oflag=direct \
            2>/dev/null &
        pids="$pids $!"
    done
    rc=0
    for p in $pids; do wait "$p" || rc=1; done
    check "four writers at once" [ "$rc" -eq 0 ]
    check "read back" same_md5 "$N" 0 16 iflag=direct
    iscsiadm -m node -T "$PREFIX:narrow" -p "$NARROW_PORTAL" --logout >/dev/null 2>&1
    iscsiadm -m node -T "$PREFIX:narrow" -p "$NARROW_PORTAL" -o delete >/dev/null 2>&1
}

case_access_list() {
    login "$PREFIX:others" >/tmp/login.out 2>&1
    rc=$?
    cat /tmp/login.out
    check "refused with authorization failure (status $rc)" [ "$rc" -eq 24 ]
    check "no session" eval "! iscsiadm -m session 2>/dev/null | grep -q others"
    forget "$PREFIX:others"
}

for name in $CASES; do
    case_begin "$name"
    "case_$(echo "$name" | tr - _)"
    case_end
done
log "iscsid's log:"
cat /tmp/iscsid.log
say "@@END"
sync
poweroff -f
