#!/usr/bin/env bash
# Throughput table of iscsi-target beside Debian's tgt and the loopback TCP limit, written to
# bench/perf-results.md (and printed). Sequential READ (16) and WRITE (16) from one session at
# 1, 2, 8 and 32 commands in flight and 4 KiB, 64 KiB and 1 MiB per command, against a RAM unit
# of iscsi-target and a tgt LUN on a file in /dev/shm, the targets taking turns cell by cell
# within the run; every cell is run ROUNDS times per target, in turns, and the median counts
# (other load on the machine moves single runs both ways: on idle CPUs thread wake-ups are
# slower). Also: 4 KiB writes at depth 1 and 32 on a file unit, the instructions iscsi-target
# executes per MiB read and written (callgrind), the issue's goals met or not, and for each goal
# not met a CPU profile (perf) of our target during that workload.
#   bench/perf.sh [SECONDS]    seconds per run of a cell (default 1)
# Environment:
#   TARGET_BIN    the host program to measure (default: built here, release, in build-bench)
#   BASELINE_BIN  an earlier build of the host program, measured beside it in every cell
#   ROUNDS        runs of each cell per target (default 3)
#   RESULTS       where to write the table (default bench/perf-results.md); a "## Notes" section
#                 already in that file is kept
#   FILE_DIR      directory on a real disk for the file unit (default /var/tmp)
# Binds 127.0.0.1 ports 3000-3003, 3010, 3279 and 5299: run it where nothing else uses them,
# e.g. in a network namespace of its own (unshare -n, lo up), after scripts/deps.sh --bench.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh --bench
seconds=${1:-1}
rounds=${ROUNDS:-3}
long=$((seconds < 3 ? 3 : seconds))  # for iperf3 and the profiles
results=${RESULTS:-bench/perf-results.md}
file_dir=${FILE_DIR:-/var/tmp}
depths=(1 2 8 32)
sizes=(4096 65536 1048576)

if [ -z "${TARGET_BIN:-}" ]; then
    scripts/build.sh build-bench -DISCSILIB_WERROR=ON -DISCSILIB_BUILD_TESTS=OFF \
        -DISCSILIB_BUILD_BENCH=OFF >/dev/null
    TARGET_BIN=build-bench/apps/iscsi-target/iscsi-target
fi
bin=$TARGET_BIN
base=${BASELINE_BIN:-}
for b in "$bin" $base; do
    [ -x "$b" ] || { echo "perf.sh: $b is not an executable" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
tgt_pid=""
tgt_ctl=""
peer_img=""
unit_file=""
cleanup() {
    if [ -n "$tgt_pid" ]; then
        # tgtd ignores SIGTERM: take it down through its control port, then by its PID.
        tgtadm -C "$tgt_ctl" --op update --mode sys --name State -v offline >/dev/null 2>&1 || true
        tgtadm -C "$tgt_ctl" --op delete --mode target --tid 1 --force >/dev/null 2>&1 || true
        tgtadm -C "$tgt_ctl" --op delete --mode system >/dev/null 2>&1 || true
        sleep 0.5
        kill -KILL "$tgt_pid" 2>/dev/null || true
        wait "$tgt_pid" 2>/dev/null || true
        # Killed, it leaves its control socket behind.
        rm -f "/var/run/tgtd/socket.$tgt_ctl" "/var/run/tgtd/socket.$tgt_ctl.lock"
    fi
    for p in "${pids[@]}"; do
        kill -TERM "$p" 2>/dev/null || true
        wait "$p" 2>/dev/null || true
    done
    rm -f "$peer_img" "$unit_file"
    rm -rf "$work"
}
trap cleanup EXIT

cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror -o "$work/iscsi-load" \
    bench/iscsi-load.c -liscsi

wait_port() {  # PORT PID: until something listens on PORT (without connecting), or PID exits
    for _ in $(seq 1 300); do
        kill -0 "$2" 2>/dev/null || return 1
        [ -n "$(ss -Hltn "sport = :$1")" ] && return 0
        sleep 0.1
    done
    return 1
}

# name -> iSCSI URL of its unit, and the PID of its target
declare -A url pid_of
order=()
start_ours() {  # NAME BINARY PORT [host options...]
    local name=$1 b=$2 port=$3
    shift 3
    "$b" --ports "$port-$((port + 1))" --log-level error "$@" >"$work/$name.out" 2>&1 &
    pids+=($!)
    pid_of[$name]=$!
    wait_port "$port" $! || { cat "$work/$name.out" >&2; exit 1; }
}
size=256M
start_ours ours "$bin" 3000 --target iqn.2026-12.org.example:ram --lun "ram:$size"
url[ours]=iscsi://127.0.0.1:3000/iqn.2026-12.org.example:ram/0
order+=(ours)
if [ -n "$base" ]; then
    start_ours before "$base" 3001 --target iqn.2026-12.org.example:ram --lun "ram:$size"
    url[before]=iscsi://127.0.0.1:3001/iqn.2026-12.org.example:ram/0
    order+=(before)
fi
# The same build with a window of one, for the depth 1 and 2 comparison with the baseline.
w1=""
if "$bin" --help 2>&1 | grep -q -- --queue-depth; then
    w1=w1
    start_ours w1 "$bin" 3002 --queue-depth 1 --target iqn.2026-12.org.example:ram \
        --lun "ram:$size"
    url[w1]=iscsi://127.0.0.1:3002/iqn.2026-12.org.example:ram/0
fi
# A file unit on a real disk: every write reaches stable storage before it is answered.
unit_file=$(mktemp "$file_dir/iscsilib-perf.XXXXXX")
dd if=/dev/zero of="$unit_file" bs=1M count=64 conv=fsync status=none
start_ours file "$bin" 3003 --target iqn.2026-12.org.example:file --lun "file:$unit_file"
url[file]=iscsi://127.0.0.1:3003/iqn.2026-12.org.example:file/0

# tgt on its own portal and on a control port nobody else has open.
peer_img=$(mktemp /dev/shm/iscsilib-perf-peer.XXXXXX)
head -c $((256 << 20)) /dev/zero >"$peer_img"
tgt_ctl=$((100 + $$ % 800))
while [ -e "/var/run/tgtd/socket.$tgt_ctl" ]; do tgt_ctl=$((tgt_ctl + 1)); done
tgtd -f -C "$tgt_ctl" --iscsi portal=127.0.0.1:3279 >"$work/tgt.out" 2>&1 &
tgt_pid=$!
for _ in $(seq 1 50); do
    tgtadm -C "$tgt_ctl" --op show --mode sys >/dev/null 2>&1 && break
    sleep 0.1
done
tgtadm -C "$tgt_ctl" --lld iscsi --op new --mode target --tid 1 -T iqn.2026-12.org.example:peer
tgtadm -C "$tgt_ctl" --lld iscsi --op new --mode logicalunit --tid 1 --lun 1 -b "$peer_img"
tgtadm -C "$tgt_ctl" --lld iscsi --op bind --mode target --tid 1 -I ALL
wait_port 3279 "$tgt_pid" || { cat "$work/tgt.out" >&2; exit 1; }
url[tgt]=iscsi://127.0.0.1:3279/iqn.2026-12.org.example:peer/1  # LUN 0 is tgt's controller
order+=(tgt)

loopback() {  # one iperf3 stream over 127.0.0.1 -> MB/s
    iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
    local server=$!
    wait_port 5299 "$server" || return 0
    timeout $((long + 20)) iperf3 -c 127.0.0.1 -p 5299 -t "$long" -f m 2>/dev/null |
        sed -n 's/.* \([0-9.]*\) Mbits\/sec.*receiver.*/\1/p' | awk '{ printf "%.0f\n", $1 / 8 }'
    wait "$server" 2>/dev/null || true
}

# name|op|bytes|depth -> "MB/s IOPS" of each round, one a line; and their median
declare -A runs result
measure() {  # NAME OP BYTES DEPTH
    local key="$1|$2|$3|$4" line
    line=$(timeout -k 2 $((seconds + 30)) "$work/iscsi-load" -o "$2" -m "$4" -b "$3" \
        -t "$seconds" "${url[$1]}" 2>>"$work/load.err") || line=""
    local mbs iops
    mbs=$(sed -n 's/.* mbs \([0-9.]*\).*/\1/p' <<<"$line")
    iops=$(sed -n 's/.* iops \([0-9]*\) .*/\1/p' <<<"$line")
    if [ -z "$mbs" ]; then
        echo "perf.sh: $1 $2 $3 B depth $4 failed: $(tail -1 "$work/load.err")" >&2
        return 0
    fi
    runs[$key]+="$mbs $iops"$'\n'
    result[$key]=$(sort -n <<<"${runs[$key]}" | awk 'BEGIN { n = 0 } NF == 2 { m[n] = $1; i[n++] = $2 }
        END { a = int((n - 1) / 2); b = int(n / 2); printf "%.1f %.0f", (m[a] + m[b]) / 2, (i[a] + i[b]) / 2 }')
}

loop1=$(loopback)
echo "loopback TCP: ${loop1:-?} MB/s" >&2
turn=0
for op in read write; do
    for bytes in "${sizes[@]}"; do
        for depth in "${depths[@]}"; do
            names=("${order[@]}")
            if [ -n "$w1" ] && [ "$depth" -le 2 ]; then names+=(w1); fi
            for _ in $(seq 1 "$rounds"); do
                # Rotate who goes first, so that neither target always follows the same one.
                n=${#names[@]}
                for i in $(seq 0 $((n - 1))); do
                    measure "${names[$(((i + turn) % n))]}" "$op" "$bytes" "$depth"
                done
                turn=$((turn + 1))
            done
            echo "$op $bytes B depth $depth: $(for n in "${names[@]}"; do printf '%s %s  ' "$n" "${result[$n|$op|$bytes|$depth]:-fail}"; done)" >&2
        done
    done
done
for _ in $(seq 1 "$rounds"); do
    measure file write 4096 1
    measure file write 4096 32
done
echo "file unit 4 KiB writes: depth 1 ${result[file|write|4096|1]:-fail}, depth 32 ${result[file|write|4096|32]:-fail}" >&2
loop2=$(loopback)
echo "loopback TCP: ${loop2:-?} MB/s" >&2
limit=$(printf '%s\n' "${loop1:-0}" "${loop2:-0}" | sort -n | tail -1)

# Instructions per MiB read and written, under callgrind: the difference between a short and a
# long run of the same workload, so that login and logout cancel out.
declare -A instr
if command -v valgrind >/dev/null && command -v callgrind_control >/dev/null; then
    instructions() {  # BINARY -> per MiB: "read-64KiB read-1MiB write-64KiB write-1MiB"
        local b=$1 out=() vg
        valgrind --tool=callgrind --callgrind-out-file="$work/cg.%p" "$b" --ports 3010-3011 \
            --log-level error --target iqn.2026-12.org.example:ram --lun "ram:$size" \
            >"$work/cg.log" 2>&1 &
        vg=$!
        wait_port 3010 "$vg" || { kill -KILL "$vg"; wait "$vg" 2>/dev/null; echo "? ? ? ?"; return; }
        local u=iscsi://127.0.0.1:3010/iqn.2026-12.org.example:ram/0 op bytes ops ir short
        for run in read:65536 read:1048576 write:65536 write:1048576; do
            op=${run%%:*}
            bytes=${run##*:}
            ops=$((64 * 1048576 / bytes * 4))  # 256 MiB, and 1/8 of it for the short run
            for n in $((ops / 8)) "$ops"; do
                callgrind_control -z "$vg" >/dev/null 2>&1
                "$work/iscsi-load" -o "$op" -m 2 -b "$bytes" -n "$n" "$u" >/dev/null
                rm -f "$work"/cg.*.[0-9]*
                callgrind_control -d "$vg" >/dev/null 2>&1
                ir=$(sed -n 's/^summary: \([0-9]*\).*/\1/p' "$work"/cg.*.[0-9]* | head -1)
                if [ "$n" != "$ops" ]; then
                    short=$ir
                else
                    out+=("$(awk -v a="$short" -v b="$ir" -v m=$(((ops - ops / 8) * bytes / 1048576)) \
                        'BEGIN { printf "%.0f", (b - a) / m }')")
                fi
            done
        done
        kill -TERM "$vg"
        wait "$vg" 2>/dev/null || true
        echo "${out[*]}"
    }
    instr[ours]=$(instructions "$bin")
    [ -n "$base" ] && instr[before]=$(instructions "$base")
fi

cell() {  # NAME|OP|BYTES|DEPTH -> "MB/s (IOPS)"
    local v=${result[$1]:-}
    [ -n "$v" ] || { echo "failed"; return; }
    awk -v m="${v%% *}" -v i="${v##* }" 'BEGIN { printf(m < 100 ? "%.1f (%d)" : "%.0f (%d)", m, i) }'
}
ratio() {  # KEY-A KEY-B -> A/B of MB/s, empty when either failed
    local a=${result[$1]:-} b=${result[$2]:-}
    [ -n "$a" ] && [ -n "$b" ] || return 0
    awk -v a="${a%% *}" -v b="${b%% *}" 'BEGIN { printf "%.2f", a / b }'
}
at_least() { [ -n "$1" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
human() {
    case $1 in 4096) echo "4 KiB" ;; 65536) echo "64 KiB" ;; 1048576) echo "1 MiB" ;; *) echo "$1 B" ;; esac
}
mark() { if [ "$1" = 1 ]; then echo "**met**"; else echo "**not met**"; fi; }
revision() {  # BINARY -> the commit of the work tree it was built in, if it can tell
    git -C "$(dirname "$1")" describe --always --dirty 2>/dev/null || echo "unknown revision"
}

# ---- the goals, and a profile of the workload behind each goal not met ----
goals=()
profile_runs=()  # "TITLE|NAME|OP|BYTES|DEPTH"
low=()
lowest=""
lowest_key=""
for op in read write; do
    for bytes in "${sizes[@]}"; do
        for depth in "${depths[@]}"; do
            k="$op|$bytes|$depth"
            r=$(ratio "ours|$k" "tgt|$k")
            if ! at_least "$r" 1.3; then
                low+=("$op $(human "$bytes") depth $depth: ${r:-failed}")
                if [ -n "$r" ] && { [ -z "$lowest" ] || ! at_least "$r" "$lowest"; }; then
                    lowest=$r
                    lowest_key=$k
                fi
            fi
        done
    done
done
if [ ${#low[@]} -eq 0 ]; then
    goals+=("- every workload at least 1.3x tgt: $(mark 1)")
else
    goals+=("- every workload at least 1.3x tgt: $(mark 0) (below: $(IFS=';'; echo "${low[*]}" | sed 's/;/; /g'))")
    [ -n "$lowest_key" ] && profile_runs+=("the workload furthest behind tgt|ours|$lowest_key")
fi
r=$(ratio "ours|read|4096|32" "tgt|read|4096|32")
at_least "$r" 2 && ok=1 || ok=0
goals+=("- 4 KiB reads at depth 32 at least 2x tgt: $(mark $ok) (${r:-failed}x)")
[ "$ok" = 1 ] || profile_runs+=("4 KiB reads at depth 32|ours|read|4096|32")
p=""
[ -n "${result[ours|read|1048576|8]:-}" ] && [ "$limit" -gt 0 ] &&
    p=$(awk -v m="${result[ours|read|1048576|8]%% *}" -v l="$limit" 'BEGIN { printf "%.2f", m / l }')
at_least "$p" 0.7 && ok=1 || ok=0
goals+=("- 1 MiB reads at depth 8 at least 70% of the loopback limit: $(mark $ok) ($(awk -v p="${p:-0}" 'BEGIN { printf "%.0f%%", 100 * p }'))")
[ "$ok" = 1 ] || profile_runs+=("1 MiB reads at depth 8|ours|read|1048576|8")
if [ -n "$w1" ] && [ -n "$base" ]; then
    worst=""
    worst_key=""
    for op in read write; do
        for bytes in "${sizes[@]}"; do
            for depth in 1 2; do
                r=$(ratio "w1|$op|$bytes|$depth" "before|$op|$bytes|$depth")
                [ -n "$r" ] || r=0
                if [ -z "$worst" ] || ! at_least "$r" "$worst"; then
                    worst=$r
                    worst_key="$op|$bytes|$depth"
                fi
            done
        done
    done
    # "No slower" within 5%, the spread of one cell between runs on a shared machine.
    at_least "$worst" 0.95 && ok=1 || ok=0
    goals+=("- window 1 no slower than the earlier build at depth 1 and 2 (within 5%): $(mark $ok) (lowest ratio ${worst}x)")
    [ "$ok" = 1 ] || profile_runs+=("window 1, the workload furthest behind the earlier build|w1|$worst_key")
else
    goals+=("- window 1 no slower than the earlier build at depth 1 and 2: not measured (needs BASELINE_BIN and a build with --queue-depth)")
fi
r=$(ratio "file|write|4096|32" "file|write|4096|1")
at_least "$r" 4 && ok=1 || ok=0
goals+=("- file unit, 4 KiB writes at depth 32 at least 4x depth 1: $(mark $ok) (${r:-failed}x)")
[ "$ok" = 1 ] || profile_runs+=("4 KiB writes at depth 32 on the file unit|file|write|4096|32")

profile() {  # TITLE NAME OP BYTES DEPTH: the target's CPU time during that workload, by function
    local pid=${pid_of[$2]} line
    # First CPU time and thread switches alone, then the samples (their stack copies cost CPU).
    perf stat -x, -e task-clock,context-switches -p "$pid" -- sleep "$long" \
        2>"$work/stat.csv" >/dev/null &
    local stat=$!
    line=$("$work/iscsi-load" -o "$3" -m "$5" -b "$4" -t "$long" "${url[$2]}" 2>/dev/null) || line=""
    wait "$stat" || true
    perf record -q -e cpu-clock -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.data" \
        -- sleep "$long" >/dev/null 2>&1 &
    local rec=$!
    "$work/iscsi-load" -o "$3" -m "$5" -b "$4" -t "$long" "${url[$2]}" >/dev/null 2>&1 || true
    wait "$rec" || true
    echo "### Profile: $1 ($3 $(human "$4") depth $5, $2)"
    echo
    local ops
    ops=$(sed -n 's/^ops \([0-9]*\) .*/\1/p' <<<"$line")
    if [ -n "$ops" ] && [ "$ops" -gt 0 ]; then
        awk -F, -v n="$ops" -v s="$long" '
            $3 == "task-clock" { ms = $1 }
            $3 == "context-switches" { cs = $1 }
            END { printf "%d commands in %d s; the target used %.2f CPUs: %.1f us of CPU and %.1f thread switches per command.\n", n, s, ms / 1000 / s, 1000 * ms / n, cs / n }' "$work/stat.csv"
        echo
    fi
    echo "The target's functions with their share of its CPU samples, with what they call, then"
    echo "the functions with the most samples of their own:"
    echo
    echo '```'
    perf report -i "$work/perf.data" --stdio --children --sort sym -g none --percent-limit 3 \
        2>/dev/null | grep -E 'iscsilib::|iscsihost::' | cut -c1-110 | head -16
    echo
    perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym -g none --percent-limit 2 \
        2>/dev/null | grep -v '^#' | sed '/^[[:space:]]*$/d' | cut -c1-110 | head -10
    echo '```'
    echo
}
: >"$work/profiles.md"
if command -v perf >/dev/null; then
    for run in "${profile_runs[@]}"; do
        IFS='|' read -r title name op bytes depth <<<"$run"
        profile "$title" "$name" "$op" "$bytes" "$depth" >>"$work/profiles.md"
    done
fi

# ---- the report ----
notes=""
[ -f "$results" ] && notes=$(sed -n '/^## Notes/,$p' "$results")
machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1),"
machine+=" $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)"
{
    echo "# iscsi-target throughput beside tgt and the loopback TCP limit"
    echo
    echo "Written by \`bench/perf.sh $seconds\` (ROUNDS=$rounds): $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    echo "- machine: $machine; load average at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- iscsilib: \`$bin\`, $(revision "$bin")$([ -n "$w1" ] && echo ", its default window")"
    [ -n "$base" ] && echo "- before: \`$base\`, $(revision "$base")"
    echo "- tgt: $(dpkg-query -W -f='${Version}' tgt 2>/dev/null), LUN on a file in /dev/shm"
    echo "- initiator: bench/iscsi-load.c on libiscsi $(dpkg-query -W -f='${Version}' libiscsi7 2>/dev/null),"
    echo "  one session, sequential commands over a 256 MiB unit, header and data digests off"
    echo "- loopback TCP limit (one iperf3 stream, best of two): $limit MB/s"
    echo "- each cell: $rounds runs of $seconds s per target, targets taking turns, the median shown"
    echo
    echo "MB/s (10^6 bytes per second) and, in parentheses, commands per second."
    echo
    header="| workload | iscsilib |"
    rule="|---|---|"
    [ -n "$base" ] && { header+=" before |"; rule+="---|"; }
    header+=" tgt | iscsilib / tgt |"
    rule+="---|---|"
    [ -n "$base" ] && { header+=" iscsilib / before |"; rule+="---|"; }
    header+=" % of loopback |"
    rule+="---|"
    echo "$header"
    echo "$rule"
    for op in read write; do
        for bytes in "${sizes[@]}"; do
            for depth in "${depths[@]}"; do
                k="$op|$bytes|$depth"
                row="| $op $(human "$bytes") depth $depth | $(cell "ours|$k") |"
                [ -n "$base" ] && row+=" $(cell "before|$k") |"
                row+=" $(cell "tgt|$k") | $(ratio "ours|$k" "tgt|$k") |"
                [ -n "$base" ] && row+=" $(ratio "ours|$k" "before|$k") |"
                pct=""
                [ -n "${result[ours|$k]:-}" ] && [ "$limit" -gt 0 ] &&
                    pct=$(awk -v m="${result[ours|$k]%% *}" -v l="$limit" 'BEGIN { printf "%.0f%%", 100 * m / l }')
                echo "$row $pct |"
            done
        done
    done
    echo
    if [ -n "$w1" ] && [ -n "$base" ]; then
        echo "Window of one (\`--queue-depth 1\`) beside the earlier build:"
        echo
        echo "| workload | iscsilib, window 1 | before | ratio |"
        echo "|---|---|---|---|"
        for op in read write; do
            for bytes in "${sizes[@]}"; do
                for depth in 1 2; do
                    k="$op|$bytes|$depth"
                    echo "| $op $(human "$bytes") depth $depth | $(cell "w1|$k") | $(cell "before|$k") | $(ratio "w1|$k" "before|$k") |"
                done
            done
        done
        echo
    fi
    fs=$(df -PT "$file_dir" | awk 'NR == 2 { print $2 }')
    echo "File unit (a 64 MiB file in $file_dir, $fs; every write on stable storage when answered):"
    echo
    echo "| workload | depth 1 | depth 32 | depth 32 / depth 1 |"
    echo "|---|---|---|---|"
    echo "| write 4 KiB, file unit | $(cell "file|write|4096|1") | $(cell "file|write|4096|32") | $(ratio "file|write|4096|32" "file|write|4096|1") |"
    echo
    if [ -n "${instr[ours]:-}" ]; then
        echo "Instructions iscsi-target executes per MiB moved (callgrind, which counts each step of"
        echo "a \`rep movsb\` as one, so one pass over the data is about 1048576; 2 in flight; the"
        echo "difference of a 32 MiB and a 256 MiB run, so login and logout cancel out):"
        echo
        echo "| build | 64 KiB reads | 1 MiB reads | 64 KiB writes | 1 MiB writes |"
        echo "|---|---|---|---|---|"
        echo "| iscsilib | $(sed 's/ / | /g' <<<"${instr[ours]}") |"
        [ -n "$base" ] && echo "| before | $(sed 's/ / | /g' <<<"${instr[before]}") |"
        echo
    fi

    echo "## Goals (this run)"
    echo
    printf '%s\n' "${goals[@]}"
    if [ -s "$work/profiles.md" ]; then
        echo
        cat "$work/profiles.md"
    fi
    if [ -n "$notes" ]; then
        echo
        echo "$notes"
    fi
} >"$work/results.md"
cp "$work/results.md" "$results"
cat "$results"
