#!/usr/bin/env bash
# Configures (with the given options, every time, so that the options in force are the ones
# asked for) and builds one build directory: build.sh DIR [cmake options...]
set -euo pipefail
dir=$1; shift
jobs=$(nproc 2>/dev/null || echo 2)
cmake -S . -B "$dir" "$@" >/dev/null
cmake --build "$dir" -j "$jobs"
