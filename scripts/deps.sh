#!/usr/bin/env bash
# Installs the Debian packages that are missing, only those, so that a second run is quick:
#   scripts/deps.sh           the library and the host program (./run.sh)
#   scripts/deps.sh --test    and the tests, the benchmark and the end-to-end initiators (./test.sh)
#   scripts/deps.sh --ci      and every other tool .ci/run uses
#   scripts/deps.sh --bench   and what bench/perf.sh uses
set -euo pipefail

need=()
lean=() # installed without their recommendations (the guest kernel's would pull in firmware)
want() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || need+=("$1"); }
want_lean() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed' || lean+=("$1"); }

want g++
want cmake
want make
want libboost-dev
want libboost-thread-dev
want libboost-system-dev
want libboost-date-time-dev
want libboost-program-options-dev
want libssl-dev
want nlohmann-json3-dev
want libsystemd-dev
want libisal-dev
want pkgconf       # finds liburing and libsystemd
want liburing-dev  # file units on io_uring
case "${1:-}" in
    --test | --ci)
        want googletest
        want libgtest-dev
        want libgmock-dev
        want libbenchmark-dev
        want libiscsi-bin
        want qemu-utils
        want qemu-block-extra
        want curl
        want prometheus
        want python3
        # RBD units: the host program links librbd, the end-to-end test runs a one-node
        # cluster (scripts/ceph-start.sh) and checks it with a client on libiscsi.
        want librbd-dev
        want ceph-mon
        want ceph-osd
        want ceph-common
        want libiscsi-dev
        # The kernel initiator's guest: QEMU, a kernel, busybox and the initiator's tools.
        want_lean qemu-system-x86
        want_lean linux-image-amd64
        want_lean busybox-static
        want_lean open-iscsi
        want_lean sg3-utils
        ;;&
    --ci)
        want clang-format-14
        want git
        ;;
    --bench)
        want libiscsi-bin
        want libiscsi-dev
        want gcc
        want tgt
        want iperf3
        want valgrind
        want iproute2
        want linux-perf
        ;;
    "" | --test) ;;
    *)
        echo "usage: scripts/deps.sh [--test|--ci|--bench]" >&2
        exit 2
        ;;
esac

if [ $((${#need[@]} + ${#lean[@]})) -gt 0 ]; then
    echo "Installing: ${need[*]} ${lean[*]}" >&2
    SUDO=""
    [ "$(id -u)" -ne 0 ] && SUDO=sudo
    export DEBIAN_FRONTEND=noninteractive
    $SUDO apt-get update -qq || true
    [ ${#need[@]} -eq 0 ] || $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
    [ ${#lean[@]} -eq 0 ] || $SUDO apt-get install -y -qq --no-install-recommends "${lean[@]}" >/dev/null
    # The tgt package starts a machine-wide tgtd on port 3260, where the tests listen;
    # bench/perf.sh starts a tgtd of its own.
    if [[ " ${need[*]} " == *" tgt "* ]] && command -v systemctl >/dev/null &&
        systemctl is-active -q tgt 2>/dev/null; then
        $SUDO systemctl disable --now tgt >/dev/null 2>&1 || true
    fi
fi
