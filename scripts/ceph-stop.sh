#!/usr/bin/env bash
# Stops the cluster that scripts/ceph-start.sh started in DIR: exactly its two daemons, by the
# PIDs they wrote there, the OSD before the monitor (the OSD then leaves at once instead of
# waiting for a monitor that is gone), then removes DIR.
#   scripts/ceph-stop.sh DIR
set -uo pipefail

dir=${1:?usage: ceph-stop.sh DIR}
stop() {
    local pidfile=$1 pid i
    [ -f "$pidfile" ] || return 0
    pid=$(cat "$pidfile")
    # Only a Ceph daemon whose command line names this directory's conf file.
    grep -qa -- "$dir/ceph.conf" "/proc/$pid/cmdline" 2>/dev/null || return 0
    kill -TERM "$pid" 2>/dev/null || return 0
    for i in $(seq 1 50); do
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.1
    done
    kill -KILL "$pid" 2>/dev/null || true
}
stop "$dir/run/osd.0.pid"
stop "$dir/run/mon.a.pid"
rm -rf "$dir"
