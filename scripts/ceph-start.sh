#!/usr/bin/env bash
# Starts a throwaway one-node Ceph cluster inside DIR: one monitor and one memstore OSD (no
# manager), bound to 127.0.0.1, pool size 1, and a pool "rbd" ready for images. Everything the
# cluster keeps (its data too, in memory) lives in DIR and in the two daemons; stop them with
# scripts/ceph-stop.sh DIR. Prints the conf file's path; clients use it with `-c`.
#   scripts/ceph-start.sh DIR [PORT]   (PORT of the monitor, default 3300 + a free offset)
set -euo pipefail

dir=${1:?usage: ceph-start.sh DIR [PORT]}
mkdir -p "$dir"
dir=$(cd "$dir" && pwd)
port=${2:-}
if [ -z "$port" ]; then
    # The first port from 6800 down that nothing listens on (the OSD takes ports above 6800).
    for port in $(seq 6789 -1 6700); do
        ss -Hltn "sport = :$port" 2>/dev/null | grep -q . || break
    done
fi
fsid=$(cat /proc/sys/kernel/random/uuid)
conf=$dir/ceph.conf

cat >"$conf" <<CONF
[global]
fsid = $fsid
mon_host = [v2:127.0.0.1:$port]
mon_initial_members = a
ms_bind_msgr1 = false
ms_bind_ipv6 = false
public_addr = 127.0.0.1
auth_cluster_required = cephx
auth_service_required = cephx
auth_client_required = cephx
osd_pool_default_size = 1
osd_pool_default_min_size = 1
mon_allow_pool_size_one = true
osd_crush_chooseleaf_type = 0
osd_objectstore = memstore
memstore_device_bytes = 1073741824
mon_data_avail_warn = 1
mon_data_avail_crit = 0
run_dir = $dir/run
log_file = $dir/log/\$name.log
admin_socket = $dir/run/\$name.asok
pid_file = $dir/run/\$name.pid
mon_data = $dir/mon/\$cluster-\$id
osd_data = $dir/osd/\$cluster-\$id
[client]
keyring = $dir/client.admin.keyring
log_file = $dir/log/client.log
# Clients come and go by the dozen (the tools, the targets): none keeps an admin socket.
admin_socket =
CONF
mkdir -p "$dir/run" "$dir/log" "$dir/mon" "$dir/osd/ceph-0"

ceph-authtool --create-keyring "$dir/mon.keyring" --gen-key -n mon. --cap mon 'allow *' >/dev/null
ceph-authtool --create-keyring "$dir/client.admin.keyring" --gen-key -n client.admin \
    --cap mon 'allow *' --cap osd 'allow *' --cap mgr 'allow *' >/dev/null
ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/client.admin.keyring" >/dev/null
# The OSD's key is known to the monitor from the start; its keyring is written here because
# the memstore mkfs writes none.
osd_key=$(ceph-authtool --gen-print-key)
cat >"$dir/osd/ceph-0/keyring" <<KEY
[osd.0]
	key = $osd_key
	caps mon = "allow profile osd"
	caps osd = "allow *"
	caps mgr = "allow profile osd"
KEY
ceph-authtool "$dir/mon.keyring" --import-keyring "$dir/osd/ceph-0/keyring" >/dev/null
monmaptool --create --addv a "[v2:127.0.0.1:$port]" --fsid "$fsid" "$dir/monmap" >/dev/null

ceph-mon -c "$conf" --mkfs -i a --monmap "$dir/monmap" --keyring "$dir/mon.keyring" 2>>"$dir/log/start.err"
ceph-mon -c "$conf" -i a 2>>"$dir/log/start.err"
c() { timeout 30 ceph -c "$conf" "$@"; }
osd_uuid=$(cat /proc/sys/kernel/random/uuid)
# The id comes back as 0 (the first OSD); the key is the one in the OSD's keyring.
echo "{\"cephx_secret\": \"$osd_key\"}" | c osd new "$osd_uuid" -i - >/dev/null
ceph-osd -c "$conf" -i 0 --mkfs --osd-uuid "$osd_uuid" >/dev/null 2>&1
ceph-osd -c "$conf" -i 0 2>>"$dir/log/start.err"
c osd pool create rbd 8 8 >/dev/null 2>&1
timeout 60 rbd -c "$conf" pool init rbd
echo "$conf"
