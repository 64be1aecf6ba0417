#!/usr/bin/env bash
# iscsilib as a host's project meets it. Installs a configured build tree (default build/) into
# a scratch prefix; builds examples/ against it from a separate directory with find_package,
# and the embedding example with pkg-config; serves each example for a moment to iscsi-ls or
# qemu-io on loopback; and configures a parent project that adds the sources with
# add_subdirectory, which must get iscsilib::iscsilib alone and none of iscsilib's flags.
#   scripts/package-test.sh [BUILD_DIR]
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build}
work=$(mktemp -d "${TMPDIR:-/tmp}/iscsilib-package.XXXXXX")
pid=""
cleanup() {
    if [ -n "$pid" ]; then kill -KILL "$pid" 2>/dev/null || true; fi
    rm -rf "$work"
}
trap cleanup EXIT
fail() {
    echo "FAIL: $*" >&2
    if [ -f "$work/example.err" ]; then tail -n 20 "$work/example.err" >&2; fi
    exit 1
}

cmake --install "$build" --prefix "$work/prefix" >/dev/null
cmake -S examples -B "$work/examples" -DCMAKE_PREFIX_PATH="$work/prefix" \
    -DCMAKE_CXX_FLAGS="-Wall -Wextra -Wpedantic -Wshadow -Werror" >/dev/null
cmake --build "$work/examples" -j 2 >/dev/null
pc_dir=$(dirname "$(find "$work/prefix" -name iscsilib.pc)")
# shellcheck disable=SC2046
g++ -std=c++17 -Wall -Wextra -Wpedantic -Wshadow -Werror -o "$work/embed-pc" examples/embed/main.cpp \
    $(PKG_CONFIG_PATH="$pc_dir" pkg-config --cflags --libs iscsilib)

# Starts an example on the first free port from 3100 and waits for its listening line.
start_example() {
    # Created first: the background job may not have opened it when sed first looks.
    : >"$work/example.out"
    "$1" 3100 >"$work/example.out" 2>"$work/example.err" &
    pid=$!
    for _ in $(seq 1 100); do
        port=$(sed -n 's/^listening on port \([0-9]*\)$/\1/p' "$work/example.out")
        [ -n "$port" ] && return 0
        kill -0 "$pid" 2>/dev/null || fail "$1 exited at start"
        sleep 0.1
    done
    fail "$1 printed no listening line within 10 s"
}
# SIGTERM, then exit status 0 within 5 s.
stop_example() {
    kill -TERM "$pid"
    for _ in $(seq 1 50); do
        if ! kill -0 "$pid" 2>/dev/null; then
            local rc=0
            wait "$pid" || rc=$?
            pid=""
            [ "$rc" -eq 0 ] || fail "an example exited with status $rc after SIGTERM"
            return 0
        fi
        sleep 0.1
    done
    fail "an example did not exit within 5 s of SIGTERM"
}

for embed in "$work/examples/embed" "$work/embed-pc"; do
    start_example "$embed"
    timeout --kill-after=2 20 iscsi-ls -s "iscsi://127.0.0.1:$port" >"$work/ls.out" 2>&1 ||
        fail "iscsi-ls against $embed: $(cat "$work/ls.out")"
    grep -q '^Target:iqn.2026-12.org.example:disk0 ' "$work/ls.out" &&
        grep -q '^Lun:0 .*DIRECT_ACCESS' "$work/ls.out" ||
        fail "iscsi-ls did not list the example's target and unit: $(cat "$work/ls.out")"
    stop_example
done

# Writes across a chunk boundary of the host's store read back; the bytes before stay zero.
start_example "$work/examples/host-storage"
timeout --kill-after=2 20 qemu-io -f raw -c 'write -P 0x5a 65024 1024' \
    -c 'read -P 0x5a 65024 1024' -c 'read -P 0 64512 512' \
    "iscsi://127.0.0.1:$port/iqn.2026-12.org.example:store/0" >"$work/io.out" 2>&1 ||
    fail "qemu-io against host-storage: $(cat "$work/io.out")"
! grep -q 'verification failed' "$work/io.out" || fail "host-storage read back: $(cat "$work/io.out")"
stop_example

mkdir "$work/parent"
cat >"$work/parent/CMakeLists.txt" <<CMAKE
cmake_minimum_required(VERSION 3.22)
project(parent LANGUAGES CXX)
add_subdirectory("$PWD" iscsilib)
foreach(unwanted iscsi-target iscsilib-tests iscsilib-bench)
    if(TARGET \${unwanted})
        message(FATAL_ERROR "an embedded iscsilib defines \${unwanted}")
    endif()
endforeach()
add_executable(embed "$PWD/examples/embed/main.cpp")
target_link_libraries(embed PRIVATE iscsilib::iscsilib)
CMAKE
cmake -S "$work/parent" -B "$work/parent/build" -DISCSILIB_SANITIZE=address \
    -DCMAKE_EXPORT_COMPILE_COMMANDS=ON >/dev/null
commands=$work/parent/build/compile_commands.json
embed_command=$(grep '"command".*examples/embed/main.cpp' "$commands")
library_command=$(grep -m1 '"command".*src/iscsilib/.*\.cpp' "$commands")
[[ "$library_command" == *-Wshadow*-fsanitize=address* ]] ||
    fail "the embedded library lacks its own flags: $library_command"
[[ "$embed_command" != *-Wshadow* && "$embed_command" != *-fsanitize* ]] ||
    fail "iscsilib's flags reached the parent's target: $embed_command"
echo "package: passed"
