#!/usr/bin/env bash
# What CRC32C digests and the write keys cost or gain, measured with bench/digest-load (our own
# initiator: libiscsi has no data digests and keeps one R2T outstanding) against one RAM unit of
# iscsi-target, written to the section "## Digests and write keys" of bench/perf-results.md
# (and printed). Each workload is a pair of runs with different keys (digests off and on;
# InitialR2T=Yes with one R2T outstanding against InitialR2T=No with four); the two take turns,
# the first of the pair changing every round, and the median of ROUNDS runs counts. Before the
# runs, every set of keys writes and reads back a stretch of the unit with the data checked.
# Also the target's CPU time per command of every run, and where the target's CPU goes with
# both digests on (perf), with the share of ISA-L's CRC32C.
#   bench/digest-bench.sh [SECONDS]    seconds per run (default 2)
# Environment:
#   TARGET_BIN   the host program (default: built here, release, in build-bench)
#   LOAD_BIN     digest-load (default: built with it)
#   ROUNDS       runs of each side of a pair (default 5)
#   RESULTS      the file whose "## Digests and write keys" section is replaced, or added at its
#                end (default bench/perf-results.md)
#   PROFILES     0: no perf profiles (default 1)
#   ONLY         an extended regular expression: only the workloads whose name matches
# Exits 1 when a run failed (after writing what it measured).
# Binds the first free port of 127.0.0.1:3020-3059.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-2}
rounds=${ROUNDS:-5}
results=${RESULTS:-bench/perf-results.md}
long=$((seconds < 3 ? 3 : seconds))  # for the profiles

if [ -z "${TARGET_BIN:-}" ] || [ -z "${LOAD_BIN:-}" ]; then
    jobs=$(nproc)
    [ "$jobs" -le 6 ] || jobs=6
    cmake -S . -B build-bench -DISCSILIB_WERROR=ON -DISCSILIB_BUILD_TESTS=OFF \
        -DISCSILIB_BUILD_BENCH=ON >/dev/null
    cmake --build build-bench -j "$jobs" --target iscsi-target digest-load >/dev/null
fi
bin=${TARGET_BIN:-build-bench/apps/iscsi-target/iscsi-target}
load=${LOAD_BIN:-build-bench/bench/digest-load}
for b in "$bin" "$load"; do
    [ -x "$b" ] || { echo "digest-bench.sh: $b is not an executable" >&2; exit 2; }
done

work=$(mktemp -d)
target_pid=""
cleanup() {
    if [ -n "$target_pid" ]; then
        kill -TERM "$target_pid" 2>/dev/null || true
        wait "$target_pid" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT

T=iqn.2026-12.org.example:digests
"$bin" --ports 3020-3059 --listen 127.0.0.1 --log-level error --target "$T" --lun ram:256M \
    >"$work/target.out" 2>&1 &
target_pid=$!
port=""
for _ in $(seq 1 100); do
    port=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$work/target.out")
    [ -n "$port" ] && break
    kill -0 "$target_pid" 2>/dev/null || break
    sleep 0.1
done
[ -n "$port" ] || { cat "$work/target.out" >&2; exit 1; }
url="iscsi://127.0.0.1:$port/$T/0"
load_start=$(cut -d' ' -f1-3 /proc/loadavg)

# name|op|bytes|depth|keys A|keys B|goal (B at least goal x A; empty: for the record)
fb="-f 262144"
workloads=(
    "read 1 MiB depth 8|read|1048576|8||-H -D|0.8"
    "write 1 MiB depth 8|write|1048576|8||-H -D|0.8"
    "read 4 KiB depth 32|read|4096|32||-H -D|0.9"
    "write 4 KiB depth 32|write|4096|32||-H -D|0.9"
    "write 1 MiB depth 8, ImmediateData=Yes|write|1048576|8|-r yes -R 1 $fb|-r no -R 4 $fb|1.2"
    "write 1 MiB depth 8, ImmediateData=No|write|1048576|8|-i no -r yes -R 1 $fb|-i no -r no -R 4 $fb|"
    "write 1 MiB depth 1, ImmediateData=Yes|write|1048576|1|-r yes -R 1 $fb|-r no -R 4 $fb|"
)
if [ -n "${ONLY:-}" ]; then
    chosen=()
    for w in "${workloads[@]}"; do
        if grep -qE -- "$ONLY" <<<"${w%%|*}"; then chosen+=("$w"); fi
    done
    workloads=("${chosen[@]}")
    [ ${#workloads[@]} -gt 0 ] || { echo "digest-bench.sh: no workload matches $ONLY" >&2; exit 2; }
fi
describe() {  # digest-load keys -> words
    local k=" $1 " d=()
    case $k in *" -H "*) d+=("header digest") ;; esac
    case $k in *" -D "*) d+=("data digest") ;; esac
    case $k in *" -r no "*) d+=("InitialR2T=No") ;; *" -r yes "*) d+=("InitialR2T=Yes") ;; esac
    case $k in *" -R 4 "*) d+=("MaxOutstandingR2T 4") ;; *" -R 1 "*) d+=("MaxOutstandingR2T 1") ;; esac
    [ ${#d[@]} -gt 0 ] || d=("no digests")
    (IFS=','; echo "${d[*]}" | sed 's/,/, /g')
}

# The data each set of keys writes comes back as written (every block carries its LBA).
declare -A checked
for w in "${workloads[@]}"; do
    IFS='|' read -r _ _ _ _ ka kb _ <<<"$w"
    for keys in "$ka" "$kb"; do
        [ -z "${checked[x$keys]:-}" ] || continue
        checked[x$keys]=1
        # shellcheck disable=SC2086
        for op in write read; do
            "$load" -o "$op" -m 8 -b 1048576 -n 64 -V $keys "$url" >/dev/null ||
                { echo "digest-bench.sh: the check of '$keys' ($op) failed" >&2; exit 1; }
        done
    done
done

# The RAM unit takes memory as it is first written: every block once, before anything counts.
"$load" -o write -m 8 -b 1048576 -n 256 "$url" >/dev/null

cpu_ticks() { awk '{ print $14 + $15 }' "/proc/$target_pid/stat"; }
hz=$(getconf CLK_TCK)

declare -A runs cpu_runs
failed=0
measure() {  # KEY OP BYTES DEPTH KEYS: one run; its MB/s and the target's us of CPU per command
    local line before after mbs ops
    before=$(cpu_ticks)
    # shellcheck disable=SC2086
    line=$(timeout -k 2 $((seconds + 30)) "$load" -o "$2" -m "$4" -b "$3" -t "$seconds" $5 \
        "$url" 2>>"$work/load.err" | head -1) || line=""
    after=$(cpu_ticks)
    mbs=$(sed -n 's/.* mbs \([0-9.]*\).*/\1/p' <<<"$line")
    ops=$(sed -n 's/^ops \([0-9]*\) .*/\1/p' <<<"$line")
    if [ -z "$mbs" ] || [ "${ops:-0}" -eq 0 ]; then
        echo "digest-bench.sh: $1 failed: $(tail -1 "$work/load.err")" >&2
        failed=1
        return 0
    fi
    runs[$1]+="$mbs"$'\n'
    cpu_runs[$1]+="$(awk -v t=$((after - before)) -v hz="$hz" -v n="$ops" \
        'BEGIN { printf "%.1f", 1e6 * t / hz / n }')"$'\n'
}
median() { sort -n | awk 'NF { v[n++] = $1 } END { if (n) printf "%.1f", (v[int((n - 1) / 2)] + v[int(n / 2)]) / 2 }'; }

for round in $(seq 1 "$rounds"); do
    for i in "${!workloads[@]}"; do
        IFS='|' read -r _ op bytes depth ka kb _ <<<"${workloads[$i]}"
        if [ $((round % 2)) -eq 1 ]; then
            measure "$i|a" "$op" "$bytes" "$depth" "$ka"
            measure "$i|b" "$op" "$bytes" "$depth" "$kb"
        else
            measure "$i|b" "$op" "$bytes" "$depth" "$kb"
            measure "$i|a" "$op" "$bytes" "$depth" "$ka"
        fi
    done
    echo "round $round of $rounds done" >&2
done

# Where the target's CPU goes with both digests: the functions with most samples of their own,
# and the CRC's share.
profile() {  # TITLE OP BYTES DEPTH KEYS
    [ "${PROFILES:-1}" != 0 ] && command -v perf >/dev/null || return 0
    perf record -q -e cpu-clock -F 999 -p "$target_pid" -o "$work/perf.data" -- sleep "$long" \
        >/dev/null 2>&1 &
    local rec=$!
    # shellcheck disable=SC2086
    "$load" -o "$2" -m "$4" -b "$3" -t "$long" $5 "$url" >/dev/null 2>&1 || true
    wait "$rec" || true
    perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym 2>/dev/null |
        grep -v '^#' | sed '/^[[:space:]]*$/d' >"$work/report.txt" || true
    local crc
    crc=$(awk '/crc32/ { s += $1 } END { printf "%.1f", s }' "$work/report.txt")
    echo "### Profile: $1"
    echo
    echo "The target's functions with most CPU samples of their own; ISA-L's CRC32C (\`crc32_iscsi\`"
    echo "and its kernels) has $crc% of them:"
    echo
    echo '```'
    head -12 "$work/report.txt" | cut -c1-110
    echo '```'
    echo
}
: >"$work/profiles.md"
profile "1 MiB reads at depth 8, both digests" read 1048576 8 "-H -D" >>"$work/profiles.md"
profile "1 MiB writes at depth 8, both digests" write 1048576 8 "-H -D" >>"$work/profiles.md"
profile "4 KiB reads at depth 32, both digests" read 4096 32 "-H -D" >>"$work/profiles.md"

# ---- the section ----
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { if (a > 0) printf "%.2f", b / a }'; }
machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1),"
machine+=" $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)"
revision=$(git -C "$(dirname "$bin")" describe --always --dirty 2>/dev/null || echo "unknown revision")
{
    echo "## Digests and write keys"
    echo
    echo "Written by \`bench/digest-bench.sh $seconds\` (ROUNDS=$rounds): $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    echo "- machine: $machine"
    echo "- load average at the start $load_start, at the end $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- iscsilib: \`$bin\`, $revision, one 256 MiB RAM unit, its default keys"
    echo "  (it accepts both digests, InitialR2T=No, FirstBurstLength up to 256 KiB and 4 R2Ts"
    echo "  outstanding)"
    echo "- initiator: \`bench/digest-load\` (one thread, one session, sequential commands,"
    echo "  MaxRecvDataSegmentLength and MaxBurstLength 256 KiB offered, ImmediateData=Yes unless"
    echo "  said, digests computed and checked with ISA-L); every set of keys first wrote and read"
    echo "  back 64 MiB with every block checked"
    echo "- each pair: $rounds runs of $seconds s per side, the sides taking turns, the median shown;"
    echo "  \"per round\" is the ratio of the two runs of each round, median (lowest-highest)"
    echo
    echo "MB/s (10^6 bytes per second), and the target's CPU time per command (us)."
    echo
    echo "| workload | A | A MB/s | A us/cmd | B | B MB/s | B us/cmd | B / A | per round | goal |"
    echo "|---|---|---|---|---|---|---|---|---|---|"
    goals=()
    for i in "${!workloads[@]}"; do
        IFS='|' read -r name _ _ _ ka kb goal <<<"${workloads[$i]}"
        ma=$(median <<<"${runs[$i|a]:-}")
        mb=$(median <<<"${runs[$i|b]:-}")
        ca=$(median <<<"${cpu_runs[$i|a]:-}")
        cb=$(median <<<"${cpu_runs[$i|b]:-}")
        r=$(ratio "${ma:-0}" "${mb:-0}")
        per=$(paste -d' ' <(printf '%s' "${runs[$i|a]:-}") <(printf '%s' "${runs[$i|b]:-}") |
            awk 'NF == 2 && $1 > 0 { print $2 / $1 }' | sort -n |
            awk '{ v[n++] = $1 } END { if (n) printf "%.2f (%.2f-%.2f)", (v[int((n - 1) / 2)] + v[int(n / 2)]) / 2, v[0], v[n - 1] }')
        verdict=""
        if [ -n "$goal" ]; then
            if [ -n "$r" ] && awk -v r="$r" -v g="$goal" 'BEGIN { exit !(r >= g) }'; then
                verdict="**met** (>= $goal)"
            else
                verdict="**not met** (>= $goal)"
            fi
            goals+=("- $name, $(describe "$kb") against $(describe "$ka"): ${r:-failed}x, $verdict")
        fi
        echo "| $name | $(describe "$ka") | ${ma:-failed} | ${ca:-} | $(describe "$kb") | ${mb:-failed} | ${cb:-} | ${r:-} | ${per:-} | ${verdict:-} |"
    done
    echo
    echo "### Goals (this run)"
    echo
    printf '%s\n' "${goals[@]}"
    echo
    cat "$work/profiles.md"
} >"$work/section.md"

# The section replaces its earlier self (up to the next section of the same level), or ends
# the file; a "### Notes" part of the earlier one, written by hand, is kept at its end.
if [ -f "$results" ] && grep -q '^## Digests and write keys$' "$results"; then
    awk '/^## Digests and write keys$/ { in_section = 1; next }
        in_section && /^## / { exit }
        in_section && /^### Notes/ { keep = 1 }
        keep { print }' "$results" >"$work/notes.md"
    if [ -s "$work/notes.md" ]; then
        { echo; cat "$work/notes.md"; } >>"$work/section.md"
    fi
    awk -v section="$work/section.md" '
        /^## Digests and write keys$/ { while ((getline line < section) > 0) print line; skip = 1; next }
        skip && /^## / { skip = 0; print ""; }
        !skip { print }' "$results" >"$work/results.md"
else
    { [ -f "$results" ] && cat "$results" && echo; cat "$work/section.md"; } >"$work/results.md"
fi
cp "$work/results.md" "$results"
cat "$work/section.md"
exit "$failed"
