#!/usr/bin/env bash
# CHAP and access lists from a configuration file, with libiscsi's tools and QEMU: the right
# secret logs in, a wrong one is refused with authentication failure (status 0x0201), mutual
# CHAP proves the target's secret, and access lists admit and refuse by name and by address,
# in logins and in SendTargets, over IPv4 and IPv6.
source "$(dirname "$0")/lib.sh"

CHAP=iqn.2026-01.org.example:chap
MUTUAL=iqn.2026-01.org.example:mutual
BYNAME=iqn.2026-01.org.example:byname
BYADDR=iqn.2026-01.org.example:byaddress
HIDDEN=iqn.2026-01.org.example:hidden
HOST=iqn.2026-01.org.example:host1
SECRET=initiator-secret-12
TSECRET=target-secret-456
# What libiscsi (and QEMU through it) report for the Login Response statuses 0x0201, 0x0202.
AUTH_FAILURE='Status: Authentication failure(513)'
NOT_ALLOWED='Status: Authorization failure(514)'

cat >"$WORK/target.json" <<JSON
{
    // Everything the host program needs, one file.
    "log-level": "info",
    "discovery": {"chap": {"user": "alice", "secret": "$SECRET"}},
    "targets": [
        {"name": "$CHAP", "luns": ["ram:8M"], "chap": {"user": "alice", "secret": "$SECRET"}},
        {"name": "$MUTUAL", "luns": ["ram:4M"],
         "chap": {"user": "alice", "secret": "$SECRET", "target-user": "$MUTUAL",
                  "target-secret": "$TSECRET"}},
        {"name": "$BYNAME", "luns": ["ram:4M"], "allow": {"initiators": ["$HOST"]}},
        {"name": "$BYADDR", "luns": ["ram:4M"], "allow": {"addresses": ["127.0.0.0/8", "::1"]}},
        {"name": "$HIDDEN", "luns": ["ram:4M"], "allow": {"addresses": ["192.0.2.0/24"]}}
    ]
}
JSON
chmod 600 "$WORK/target.json"

# Refuses to start while others may read the secrets.
chmod 644 "$WORK/target.json"
rc=0
timeout 10 "$TARGET_BIN" --ports 3000-3259 --config "$WORK/target.json" >/dev/null 2>"$WORK/open.err" || rc=$?
[ "$rc" -eq 2 ] && grep -q 'group or others may access it (mode 0644)' "$WORK/open.err" ||
    fail "a config file with secrets and mode 0644 was not refused ($rc): $(cat "$WORK/open.err")"
chmod 600 "$WORK/target.json"

start_target --config "$WORK/target.json" --listen 127.0.0.1 --listen '[::1]'
V6_PORT=$(sed -n 's/^listening on \[::1\]:\([0-9]*\): iscsi:.*$/\1/p' "$TARGET_OUT")
[ -n "$V6_PORT" ] || fail "no IPv6 listening line: $(cat "$TARGET_OUT")"
grep -qx "target $CHAP: CHAP" "$TARGET_OUT" && grep -qx "target $MUTUAL: mutual CHAP" "$TARGET_OUT" &&
    grep -qx "target $BYADDR: addresses 127.0.0.0/8 ::1" "$TARGET_OUT" ||
    fail "the protected targets were not listed as such: $(cat "$TARGET_OUT")"
# Every target has CHAP or an access list: none is open to anyone, so nothing is warned of.
! grep -q "warning: no authentication" "$TARGET_ERR" ||
    fail "a warning about targets that are not open: $(cat "$TARGET_ERR")"
! grep -q "$SECRET\|$TSECRET" "$TARGET_OUT" "$TARGET_ERR" || fail "a secret was printed"

# Expects a login to fail with the status the initiator reports from the Login Response.
expect_refused() {
    local status=$1
    shift
    if timeout 20 "$@" >"$WORK/refused.out" 2>&1; then
        fail "'$*' logged in: $(cat "$WORK/refused.out")"
    fi
    grep -qF "$status" "$WORK/refused.out" || fail "'$*' was not refused with '$status': $(cat "$WORK/refused.out")"
}

run 20 iscsi-inq "iscsi://alice%$SECRET@127.0.0.1:$PORT/$CHAP/0"
grep -q 'Peripheral Device Type:DIRECT_ACCESS' "$WORK/last.out" || fail "CHAP login: $(cat "$WORK/last.out")"
expect_refused "$AUTH_FAILURE" iscsi-inq "iscsi://alice%wrong-secret-34@127.0.0.1:$PORT/$CHAP/0"
expect_refused "$AUTH_FAILURE" iscsi-inq "iscsi://bob%$SECRET@127.0.0.1:$PORT/$CHAP/0"
expect_refused "$AUTH_FAILURE" iscsi-inq "iscsi://127.0.0.1:$PORT/$CHAP/0"

# Mutual CHAP: libiscsi checks the target's answer with the secret it was given.
LIBISCSI_CHAP_TARGET_USERNAME=$MUTUAL LIBISCSI_CHAP_TARGET_PASSWORD=$TSECRET \
    run 20 iscsi-readcapacity16 "iscsi://alice%$SECRET@127.0.0.1:$PORT/$MUTUAL/0"
grep -q '^Total size:4194304$' "$WORK/last.out" || fail "mutual CHAP login: $(cat "$WORK/last.out")"
if LIBISCSI_CHAP_TARGET_USERNAME=$MUTUAL LIBISCSI_CHAP_TARGET_PASSWORD=not-the-target-1 \
    timeout 20 iscsi-inq "iscsi://alice%$SECRET@127.0.0.1:$PORT/$MUTUAL/0" >"$WORK/mutual.out" 2>&1; then
    fail "libiscsi accepted a target that proved another secret"
fi
# libiscsi's own words for a target whose CHAP_R does not prove the secret it was given.
grep -qF 'Authentication failed. Invalid CHAP_R response from the target' "$WORK/mutual.out" ||
    fail "mutual CHAP with a wrong target secret: $(cat "$WORK/mutual.out")"

# QEMU's iSCSI driver, its secret in a file.
printf '%s' "$SECRET" >"$WORK/secret"
printf '%s' "wrong-secret-34" >"$WORK/wrong"
image="driver=iscsi,transport=tcp,portal=127.0.0.1:$PORT,target=$CHAP,lun=0,user=alice,password-secret=sec0"
run 30 qemu-img info --object "secret,id=sec0,file=$WORK/secret" --image-opts "$image"
grep -q 'virtual size: 8 MiB (8388608 bytes)' "$WORK/last.out" || fail "qemu-img info with CHAP: $(cat "$WORK/last.out")"
expect_refused "$AUTH_FAILURE" qemu-img info --object "secret,id=sec0,file=$WORK/wrong" --image-opts "$image"

# Access lists: by initiator name, by address; SendTargets lists only what the initiator may use.
run 20 iscsi-inq -i "$HOST" "$URL_BASE/$BYNAME/0"
expect_refused "$NOT_ALLOWED" iscsi-inq -i iqn.2026-01.org.example:host2 "$URL_BASE/$BYNAME/0"
run 20 iscsi-inq "$URL_BASE/$BYADDR/0"
expect_refused "$NOT_ALLOWED" iscsi-inq "$URL_BASE/$HIDDEN/0"
# Discovery needs its own CHAP credentials.
expect_refused "$AUTH_FAILURE" iscsi-ls -i "$HOST" "$URL_BASE"
DISCOVERY=iscsi://alice%$SECRET@127.0.0.1:$PORT
run 20 iscsi-ls -i "$HOST" "$DISCOVERY"
for name in "$CHAP" "$MUTUAL" "$BYNAME" "$BYADDR"; do
    grep -q "^Target:$name " "$WORK/last.out" || fail "SendTargets did not list $name: $(cat "$WORK/last.out")"
done
! grep -q "$HIDDEN" "$WORK/last.out" || fail "SendTargets listed $HIDDEN to 127.0.0.1"
# One set of credentials for discovery and for every login to the targets listed: each
# target with its unit, through both portals (IPv4 and IPv6).
run 30 iscsi-ls -s -i "$HOST" "$DISCOVERY"
[ "$(grep -c '^Lun:0 .*Type:DIRECT_ACCESS' "$WORK/last.out")" -eq 8 ] ||
    fail "iscsi-ls -s did not show the units of four targets on two portals: $(cat "$WORK/last.out")"
run 20 iscsi-ls -i iqn.2026-01.org.example:host2 "$DISCOVERY"
! grep -q "$BYNAME" "$WORK/last.out" || fail "SendTargets listed $BYNAME to another initiator"

# The same over IPv6: CHAP, the address list's "::1", and SendTargets from [::1].
run 20 iscsi-inq "iscsi://alice%$SECRET@[::1]:$V6_PORT/$CHAP/0"
run 20 iscsi-inq "iscsi://[::1]:$V6_PORT/$BYADDR/0"
expect_refused "$NOT_ALLOWED" iscsi-inq "iscsi://[::1]:$V6_PORT/$HIDDEN/0"
run 20 iscsi-ls "iscsi://alice%$SECRET@[::1]:$V6_PORT"
grep -qx "Target:$BYADDR Portal:\[::1\]:$V6_PORT,2" "$WORK/last.out" && ! grep -q "$HIDDEN" "$WORK/last.out" ||
    fail "SendTargets over IPv6: $(cat "$WORK/last.out")"

stop_target TERM 5
echo "CHAP and access lists: passed"
