#!/usr/bin/env bash
# Builds and runs every test: the unit tests, then the end-to-end tests with real initiators.
#   ./test.sh          release build, all tests
#   ./test.sh --asan   ASan+UBSan build, unit tests
#   ./test.sh --tsan   TSan build, unit tests
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-}
scripts/deps.sh --test

case "$mode" in
    --asan)
        scripts/build.sh build-asan -DCMAKE_BUILD_TYPE=Debug -DISCSILIB_SANITIZE=address,undefined \
            -DISCSILIB_BUILD_BENCH=OFF -DISCSILIB_WERROR=ON
        (cd build-asan && ctest --no-tests=error --output-on-failure -j "$(nproc)" -LE e2e)
        ;;
    --tsan)
        scripts/build.sh build-tsan -DCMAKE_BUILD_TYPE=Debug -DISCSILIB_SANITIZE=thread \
            -DISCSILIB_BUILD_BENCH=OFF -DISCSILIB_WERROR=ON
        (cd build-tsan && TSAN_OPTIONS="halt_on_error=1 suppressions=$PWD/../tests/tsan.supp" ctest --no-tests=error --output-on-failure -j "$(nproc)" -LE e2e)
        ;;
    "")
        scripts/build.sh build -DISCSILIB_WERROR=ON -DISCSILIB_BUILD_TESTS=ON -DISCSILIB_BUILD_BENCH=ON
        (cd build && ctest --no-tests=error --output-on-failure -j "$(nproc)")
        ;;
    *)
        echo "usage: ./test.sh [--asan|--tsan]" >&2
        exit 2
        ;;
esac
