#!/usr/bin/env bash
# Installs the Debian packages the build (no flag), the tests (--test) or the performance script
# (--bench) need, only those that are missing, so that a second run is quick.
set -euo pipefail

need=()
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1"); }

want g++
want cmake
want make
want libboost-dev
want libboost-thread-dev
want libboost-system-dev
want libboost-date-time-dev
want libboost-program-options-dev
want libssl-dev
if [ "${1:-}" = "--test" ]; then
    want googletest
    want libgtest-dev
    want libgmock-dev
    want libiscsi-bin
    want qemu-utils
    want qemu-block-extra
fi

if [ "${1:-}" = "--bench" ]; then
    want libiscsi-bin
    want iperf3
fi

if [ ${#need[@]} -gt 0 ]; then
    echo "Installing: ${need[*]}" >&2
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq || true
    $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
