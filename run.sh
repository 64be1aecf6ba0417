#!/usr/bin/env bash
# Builds if needed and starts the host program. With no arguments it serves one 64 MiB RAM
# disk; arguments are passed to iscsi-target (see ./run.sh --help).
set -euo pipefail
cd "$(dirname "$0")"
scripts/deps.sh
scripts/build.sh build -DISCSILIB_WERROR=ON -DISCSILIB_BUILD_TESTS=OFF -DISCSILIB_BUILD_BENCH=OFF >/dev/null
exec build/apps/iscsi-target/iscsi-target "$@"
