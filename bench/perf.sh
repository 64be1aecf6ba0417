#!/usr/bin/env bash
# Throughput table of iscsi-target beside Debian's tgt and two loopback limits, written to
# bench/perf-results.md (and printed). Sequential READ (16) and WRITE (16) from one session at
# 1, 2, 8 and 32 commands in flight and 4 KiB, 64 KiB and 1 MiB per command, against a RAM unit
# of iscsi-target and a tgt LUN on a file in /dev/shm, the targets taking turns cell by cell
# within the run; every cell is run ROUNDS times per target, in turns, and the median counts
# (other load on the machine moves single runs both ways: on idle CPUs thread wake-ups are
# slower). Each cell also gives the target's CPU time and thread switches per command (all its
# threads, from /proc, before and after the run). The 4 KiB cells take turns with the loopback
# exchange limit at the same depth (bench/loopback-exchange.c: two plain blocking programs
# exchanging a 48-byte request and a 4144-byte answer, or the reverse for writes); the larger
# ones are set against one iperf3 stream. Also: 8 sessions at depth 32 beside one, a window of
# one beside the earlier build's window of one, 4 KiB writes at depth 1 and 32 on a file unit,
# the instructions iscsi-target executes per MiB read and written (callgrind), the issue's goals
# met or not, and for each goal not met a CPU profile (perf) of our target during that workload.
#   bench/perf.sh [SECONDS]    seconds per run of a cell (default 1)
# Environment:
#   TARGET_BIN    the host program to measure (default: built here, release, in build-bench)
#   BASELINE_BIN  an earlier build of the host program, measured beside it in every cell, and
#                 with a window of one beside ours with a window of one at depth 1 and 2
#   ROUNDS        runs of each cell per target (default 3)
#   RESULTS       where to write the table (default bench/perf-results.md); a "## Notes" section
#                 already in that file is kept, with everything after it
#   FILE_DIR      directory on a real disk for the file unit (default /var/tmp)
#   INSTRUCTIONS  0 to leave out the callgrind counts (they take a few minutes)
# Binds 127.0.0.1 ports 3000-3005, 3010, 3279 and 5299: run it where nothing else uses them,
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
revision() {  # BINARY -> the commit of the work tree it was built in, if it can tell
    git -C "$(dirname "$1")" describe --always --dirty 2>/dev/null || echo "unknown revision"
}
# Taken now: the work trees may move while the cells run.
bin_revision=$(revision "$bin")
base_revision=""
[ -z "$base" ] || base_revision=$(revision "$base")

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
cc -std=c11 -D_POSIX_C_SOURCE=200809L -O2 -Wall -Wextra -Werror -o "$work/loopback-exchange" \
    bench/loopback-exchange.c
tick=$(getconf CLK_TCK)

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
# Both builds with a window of one, for the comparison at depth 1 and 2.
w1=""
if [ -n "$base" ] && "$bin" --help 2>&1 | grep -c -- --queue-depth >/dev/null &&
    "$base" --help 2>&1 | grep -c -- --queue-depth >/dev/null; then
    w1=w1
    start_ours w1 "$bin" 3002 --queue-depth 1 --target iqn.2026-12.org.example:ram \
        --lun "ram:$size"
    url[w1]=iscsi://127.0.0.1:3002/iqn.2026-12.org.example:ram/0
    start_ours before1 "$base" 3004 --queue-depth 1 --target iqn.2026-12.org.example:ram \
        --lun "ram:$size"
    url[before1]=iscsi://127.0.0.1:3004/iqn.2026-12.org.example:ram/0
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
pid_of[tgt]=$tgt_pid
order+=(tgt)

loopback() {  # one iperf3 stream over 127.0.0.1 -> MB/s
    iperf3 -s -1 -p 5299 >/dev/null 2>&1 &
    local server=$!
    wait_port 5299 "$server" || return 0
    timeout $((long + 20)) iperf3 -c 127.0.0.1 -p 5299 -t "$long" -f m 2>/dev/null |
        sed -n 's/.* \([0-9.]*\) Mbits\/sec.*receiver.*/\1/p' | awk '{ printf "%.0f\n", $1 / 8 }'
    wait "$server" 2>/dev/null || true
}

counters() {  # PID -> "CPU-ticks thread-switches" summed over the threads it has now
    cat /proc/"$1"/task/*/stat /proc/"$1"/task/*/status 2>/dev/null | awk '
        /^[0-9]+ \(/ { sub(/.*\) /, ""); cpu += $12 + $13; next }
        /^(non)?voluntary_ctxt_switches:/ { cs += $2 }
        END { printf "%d %d\n", cpu, cs }'
}
load() {  # NAME OP BYTES DEPTH SECONDS SESSIONS -> "ops N iops N mbs N cpus N", summed over the
    # sessions (cpus: the initiators' CPU seconds over the seconds run)
    local i out=()
    for i in $(seq 1 "$6"); do
        timeout -k 2 $(($5 + 30)) "$work/iscsi-load" -o "$2" -m "$4" -b "$3" -t "$5" \
            "${url[$1]}" >"$work/load.$i" 2>>"$work/load.err" &
        out+=($!)
    done
    local failed=0
    for i in "${out[@]}"; do wait "$i" || failed=1; done
    [ "$failed" = 0 ] || return 1
    for i in $(seq 1 "$6"); do cat "$work/load.$i"; done | awk -v s="$5" '
        { for (f = 1; f < NF; f += 2) v[$f] += $(f + 1) }
        END { if (NR) printf "ops %d iops %.0f mbs %.1f cpus %.2f\n", v["ops"], v["iops"], v["mbs"], v["cpu"] / s }'
}
exchange() {  # OP DEPTH SECONDS -> "ops N iops N mbs N cpu_us N switches N", the loopback
    # exchange of a 4 KiB OP (the server's CPU and switches per exchange)
    local sizes=()
    [ "$1" = write ] && sizes=(-q 4144 -a 48)
    timeout -k 2 $(($3 + 30)) "$work/loopback-exchange" -m "$2" -t "$3" "${sizes[@]}" \
        2>>"$work/load.err" |
        awk '{ printf "ops %d iops %d mbs %.1f cpu_us %s switches %s\n", $2, $6, $6 * 4096 / 1e6, $8, $10 }'
}
value() { sed -n "s/.* $1 \\([0-9.]*\\).*/\\1/p" <<<" $2"; }  # NAME LINE -> the number after NAME

# name|op|bytes|depth[|sNN] -> "MB/s IOPS CPU-us switches initiator-CPUs" of each round (CPU and
# switches of the target per command, "-" where not measured), one a line; and their medians,
# column by column
declare -A runs result
measure() {  # NAME OP BYTES DEPTH [SESSIONS]
    local sessions=${5:-1} key="$1|$2|$3|$4" line before="" after="" cpu=- cs=- cpus=-
    if [ -n "${5:-}" ]; then key+="|s$5"; fi
    if [ "$1" = exchange ]; then
        line=$(exchange "$2" "$4" "$seconds") || line=""
    else
        case $1 in ours | tgt) before=$(counters "${pid_of[$1]}") ;; esac
        line=$(load "$1" "$2" "$3" "$4" "$seconds" "$sessions") || line=""
        [ -n "$before" ] && after=$(counters "${pid_of[$1]}")
    fi
    local mbs iops ops
    mbs=$(value mbs "$line")
    iops=$(value iops "$line")
    ops=$(value ops "$line")
    if [ -z "$mbs" ] || [ "${ops:-0}" = 0 ]; then
        echo "perf.sh: $key failed: $(tail -1 "$work/load.err")" >&2
        return 0
    fi
    if [ -n "$after" ]; then
        read -r cpu cs < <(awk -v b="$before" -v a="$after" -v n="$ops" -v t="$tick" 'BEGIN {
            split(b, x, " "); split(a, y, " ")
            printf "%.1f %.2f\n", (y[1] - x[1]) * 1e6 / t / n, (y[2] - x[2]) / n }')
    elif [ "$1" = exchange ]; then
        cpu=$(value cpu_us "$line")
        cs=$(value switches "$line")
    fi
    [ "$1" = exchange ] || cpus=$(value cpus "$line")
    runs[$key]+="$mbs $iops ${cpu:--} ${cs:--} ${cpus:--}"$'\n'
    result[$key]=$(awk 'BEGIN { n = 0 } NF == 5 { for (c = 1; c <= 5; ++c) v[c, n] = $c; ++n }
        END {
            for (c = 1; c <= 5; ++c) {
                m = 0
                for (i = 0; i < n; ++i) if (v[c, i] != "-") w[m++] = v[c, i] + 0
                for (i = 1; i < m; ++i) for (j = i; j > 0 && w[j - 1] > w[j]; --j) { t = w[j]; w[j] = w[j - 1]; w[j - 1] = t }
                out = m ? sprintf(c <= 2 ? "%.1f" : "%.2f", (w[int((m - 1) / 2)] + w[int(m / 2)]) / 2) : "-"
                printf "%s%s", out, c < 5 ? " " : "\n"
            }
        }' <<<"${runs[$key]}")
}
turns() {  # SPEC...: each "NAME OP BYTES DEPTH [SESSIONS]" ROUNDS times, rotating who goes first
    local n=$# i
    local specs=("$@")
    for _ in $(seq 1 "$rounds"); do
        for i in $(seq 0 $((n - 1))); do
            # shellcheck disable=SC2086
            measure ${specs[$(((i + turn) % n))]}
        done
        turn=$((turn + 1))
    done
}

# Every unit written once before anything is measured: a RAM unit's pages are allocated on
# their first write, which would otherwise fall on whichever cells write first (tgt's file in
# /dev/shm is written whole already).
for name in ours before w1 before1 tgt; do
    [ -n "${url[$name]:-}" ] || continue
    "$work/iscsi-load" -o write -m 8 -b 1048576 -n 256 "${url[$name]}" >/dev/null ||
        { echo "perf.sh: writing the unit of $name failed" >&2; exit 1; }
done
load_start=$(cut -d' ' -f1-3 /proc/loadavg)
loop1=$(loopback)
echo "loopback TCP: ${loop1:-?} MB/s" >&2
turn=0
for op in read write; do
    for bytes in "${sizes[@]}"; do
        for depth in "${depths[@]}"; do
            names=("${order[@]}")
            [ "$bytes" = 4096 ] && names+=(exchange)
            if [ -n "$w1" ] && [ "$depth" -le 2 ]; then names+=(w1 before1); fi
            specs=()
            for n in "${names[@]}"; do specs+=("$n $op $bytes $depth"); done
            turns "${specs[@]}"
            echo "$op $bytes B depth $depth: $(for n in "${names[@]}"; do printf '%s %s  ' "$n" "${result[$n|$op|$bytes|$depth]:-fail}"; done)" >&2
        done
    done
done
# Eight sessions at once beside one, each keeping 32 4 KiB reads in flight.
turns "ours read 4096 32 8" "ours read 4096 32 1" "tgt read 4096 32 8" "tgt read 4096 32 1"
echo "8 sessions: $(for n in ours tgt; do printf '%s %s / %s  ' "$n" "${result[$n|read|4096|32|s8]:-fail}" "${result[$n|read|4096|32|s1]:-fail}"; done)" >&2
turns "file write 4096 1" "file write 4096 32"
echo "file unit 4 KiB writes: depth 1 ${result[file|write|4096|1]:-fail}, depth 32 ${result[file|write|4096|32]:-fail}" >&2
loop2=$(loopback)
echo "loopback TCP: ${loop2:-?} MB/s" >&2
limit=$(printf '%s\n' "${loop1:-0}" "${loop2:-0}" | sort -n | tail -1)

# Instructions per MiB read and written, under callgrind: the difference between a short and a
# long run of the same workload, so that login and logout cancel out.
declare -A instr
if [ "${INSTRUCTIONS:-1}" != 0 ] && command -v valgrind >/dev/null &&
    command -v callgrind_control >/dev/null; then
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

field() {  # KEY N -> the median of column N (1 MB/s, 2 IOPS, 3 CPU us, 4 switches, 5 initiator
    # CPUs), or empty
    local v=${result[$1]:-}
    [ -n "$v" ] || return 0
    v=$(cut -d' ' -f"$2" <<<"$v")
    [ "$v" = - ] || echo "$v"
}
cell() {  # KEY -> "MB/s (IOPS)"
    local m i
    m=$(field "$1" 1)
    i=$(field "$1" 2)
    [ -n "$m" ] || { echo "failed"; return; }
    awk -v m="$m" -v i="$i" 'BEGIN { printf(m < 100 ? "%.1f (%d)" : "%.0f (%d)", m, i) }'
}
ratio() {  # KEY-A KEY-B [COLUMN] -> A/B of MB/s (or of COLUMN), empty when either failed
    local a b
    a=$(field "$1" "${3:-1}")
    b=$(field "$2" "${3:-1}")
    [ -n "$a" ] && [ -n "$b" ] || return 0
    awk -v a="$a" -v b="$b" 'BEGIN { if (b > 0) printf "%.2f", a / b }'
}
percent() { [ -n "$1" ] && awk -v r="$1" 'BEGIN { printf "%.0f%%", 100 * r }'; }
at_least() { [ -n "$1" ] && awk -v a="$1" -v b="$2" 'BEGIN { exit !(a >= b) }'; }
human() {
    case $1 in 4096) echo "4 KiB" ;; 65536) echo "64 KiB" ;; 1048576) echo "1 MiB" ;; *) echo "$1 B" ;; esac
}
mark() { if [ "$1" = 1 ]; then echo "**met**"; else echo "**not met**"; fi; }
of_limit() {  # OP|BYTES|DEPTH -> our share of its limit: the exchange for 4 KiB, else iperf3
    local k=$1 m
    IFS='|' read -r _ bytes _ <<<"$k"
    if [ "$bytes" = 4096 ]; then
        ratio "ours|$k" "exchange|$k" 2
    else
        m=$(field "ours|$k" 1)
        [ -n "$m" ] && [ "$limit" -gt 0 ] && awk -v m="$m" -v l="$limit" 'BEGIN { printf "%.2f", m / l }'
    fi
    return 0
}

# ---- the goals, and a profile of the workload behind each goal not met ----
goals=()
profile_runs=()  # "TITLE|NAME|OP|BYTES|DEPTH|SESSIONS"
want_profile() {  # TITLE NAME OP BYTES DEPTH SESSIONS, once per workload
    local run
    for run in "${profile_runs[@]}"; do [[ $run == *"|$2|$3|$4|$5|$6" ]] && return 0; done
    profile_runs+=("$1|$2|$3|$4|$5|$6")
}
low=()
lowest=""
lowest_key=""
for op in read write; do
    for bytes in "${sizes[@]}"; do
        for depth in "${depths[@]}"; do
            k="$op|$bytes|$depth"
            r=$(ratio "ours|$k" "tgt|$k")
            if ! at_least "$r" 1.5; then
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
    goals+=("- every workload at least 1.5x tgt: $(mark 1)")
else
    goals+=("- every workload at least 1.5x tgt: $(mark 0) (below: $(IFS=';'; echo "${low[*]}" | sed 's/;/; /g'))")
fi
r1=$(ratio "ours|read|4096|32" "tgt|read|4096|32")
r2=$(ratio "ours|write|4096|32" "tgt|write|4096|32")
at_least "$r1" 2.5 && at_least "$r2" 2.5 && ok=1 || ok=0
goals+=("- 4 KiB reads and writes at depth 32 at least 2.5x tgt: $(mark $ok) (reads ${r1:-failed}x, writes ${r2:-failed}x)")
at_least "$r1" 2.5 || want_profile "4 KiB reads at depth 32" ours read 4096 32 1
at_least "$r2" 2.5 || want_profile "4 KiB writes at depth 32" ours write 4096 32 1
[ -n "$lowest_key" ] && want_profile "the workload furthest behind tgt" ours ${lowest_key//|/ } 1
for depth_goal in 1:0.6 32:0.4; do
    d=${depth_goal%%:*}
    g=${depth_goal##*:}
    pr=$(of_limit "read|4096|$d")
    pw=$(of_limit "write|4096|$d")
    at_least "$pr" "$g" && at_least "$pw" "$g" && ok=1 || ok=0
    goals+=("- 4 KiB at depth $d at least $(percent "$g") of the loopback exchange at depth $d: $(mark $ok) (reads $(percent "${pr:-0}"), writes $(percent "${pw:-0}"))")
    at_least "$pr" "$g" || want_profile "4 KiB reads at depth $d" ours read 4096 "$d" 1
    at_least "$pw" "$g" || want_profile "4 KiB writes at depth $d" ours write 4096 "$d" 1
done
worst_cs=""
over_cpu=()
for op in read write; do
    for depth in "${depths[@]}"; do
        k="$op|4096|$depth"
        c=$(field "ours|$k" 4)
        if [ -n "$c" ] && { [ -z "$worst_cs" ] || at_least "$c" "${worst_cs%% *}"; }; then
            worst_cs="$c ($op depth $depth)"
        fi
        r=$(ratio "ours|$k" "tgt|$k" 3)
        at_least "$r" 1 && over_cpu+=("$op depth $depth: ${r}x")
    done
done
[ -n "$worst_cs" ] && ! at_least "${worst_cs%% *}" 1.5001 && ok=1 || ok=0
goals+=("- at most 1.5 thread switches per 4 KiB command: $(mark $ok) (most: ${worst_cs:-not measured})")
if [ -z "$worst_cs" ]; then
    goals+=("- less CPU per 4 KiB command than tgt: not measured")
elif [ ${#over_cpu[@]} -eq 0 ]; then
    goals+=("- less CPU per 4 KiB command than tgt: $(mark 1)")
else
    goals+=("- less CPU per 4 KiB command than tgt: $(mark 0) (not less: $(IFS=';'; echo "${over_cpu[*]}" | sed 's/;/; /g'))")
fi
p=$(of_limit "read|1048576|8")
at_least "$p" 0.7 && ok=1 || ok=0
goals+=("- 1 MiB reads at depth 8 at least 70% of one iperf3 loopback stream: $(mark $ok) ($(percent "${p:-0}"))")
[ "$ok" = 1 ] || want_profile "1 MiB reads at depth 8" ours read 1048576 8 1
r=$(ratio "ours|read|4096|32|s8" "ours|read|4096|32|s1")
at_least "$r" 3 && ok=1 || ok=0
goals+=("- 8 sessions at depth 32 together at least 3x one session (4 KiB reads, $(nproc) cores): $(mark $ok) (${r:-failed}x)")
[ "$ok" = 1 ] || want_profile "8 sessions of 4 KiB reads at depth 32" ours read 4096 32 8
if [ -n "$w1" ]; then
    worst=""
    worst_key=""
    for op in read write; do
        for bytes in "${sizes[@]}"; do
            for depth in 1 2; do
                r=$(ratio "w1|$op|$bytes|$depth" "before1|$op|$bytes|$depth")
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
    goals+=("- window 1 no slower than the earlier build's window 1 at depth 1 and 2 (within 5%): $(mark $ok) (lowest ratio ${worst}x, $(tr '|' ' ' <<<"$worst_key") B)")
    [ "$ok" = 1 ] || want_profile "window 1, the workload furthest behind the earlier build" w1 ${worst_key//|/ } 1
else
    goals+=("- window 1 no slower than the earlier build at depth 1 and 2: not measured (needs BASELINE_BIN, both with --queue-depth)")
fi
r=$(ratio "file|write|4096|32" "file|write|4096|1")
at_least "$r" 4 && ok=1 || ok=0
goals+=("- file unit, 4 KiB writes at depth 32 at least 4x depth 1 (an earlier goal): $(mark $ok) (${r:-failed}x)")

threads() {  # PID -> "TID TICKS NAME" of each thread
    local t
    for t in /proc/"$1"/task/*; do
        awk -v tid="${t##*/}" '{ n = $0; sub(/^[^(]*\(/, "", n); sub(/\) [^)]*$/, "", n)
            sub(/.*\) /, ""); print tid, $12 + $13, n }' "$t/stat" 2>/dev/null || true
    done
}
profile() {  # TITLE NAME OP BYTES DEPTH SESSIONS: the target's CPU time during that workload
    local pid=${pid_of[$2]} line
    # First CPU time and thread switches alone, then the samples (their stack copies cost CPU).
    threads "$pid" >"$work/threads.before"
    perf stat -x, -e task-clock,context-switches -p "$pid" -- sleep "$long" \
        2>"$work/stat.csv" >/dev/null &
    local stat=$!
    line=$(load "$2" "$3" "$4" "$5" "$long" "$6") || line=""
    wait "$stat" || true
    threads "$pid" >"$work/threads.after"
    perf record -q -e cpu-clock -F 499 --call-graph dwarf,16384 -p "$pid" -o "$work/perf.data" \
        -- sleep "$long" >/dev/null 2>&1 &
    local rec=$!
    load "$2" "$3" "$4" "$5" "$long" "$6" >/dev/null || true
    wait "$rec" || true
    echo "### Profile: $1 ($3 $(human "$4") depth $5$([ "$6" = 1 ] || echo ", $6 sessions"), $2)"
    echo
    local ops
    ops=$(value ops "$line")
    if [ -n "$ops" ] && [ "$ops" -gt 0 ]; then
        awk -F, -v n="$ops" -v s="$long" '
            $3 == "task-clock" { ms = $1 }
            $3 == "context-switches" { cs = $1 }
            END { printf "%d commands in %d s; the target used %.2f CPUs: %.1f us of CPU and %.2f thread switches per command.\n", n, s, ms / 1000 / s, 1000 * ms / n, cs / n }' "$work/stat.csv"
        echo "The initiator (bench/iscsi-load.c, one thread per session) used $(value cpus "$line") CPUs."
        echo
        echo "Its CPU by thread (threads of one name together, numbers left out of the name):"
        awk -v s="$long" -v t="$tick" 'NR == FNR { b[$1] = $2; next }
            { n = $0; sub(/^[0-9]+ [0-9]+ /, "", n); gsub(/[0-9]+/, "N", n)
              d = $2 - b[$1]; c[n] += d; if (d > 0) busy[n]++ }
            END { for (n in c) if (c[n] > 0) printf "%.2f CPUs in %d thread(s) named \"%s\"\n", c[n] / t / s, busy[n], n }' \
            "$work/threads.before" "$work/threads.after" | sort -rn | sed 's/^/- /'
        echo
    fi
    echo "The target's functions with their share of its CPU samples, with what they call, then"
    echo "the functions with the most samples of their own:"
    echo
    echo '```'
    perf report -i "$work/perf.data" --stdio --children --sort sym -g none --percent-limit 3 \
        2>/dev/null | grep -E 'iscsilib::|iscsihost::|asio::' | cut -c1-110 | head -18 || true
    echo
    perf report -i "$work/perf.data" --stdio --no-children --sort dso,sym -g none --percent-limit 1.5 \
        2>/dev/null | grep -v '^#' | sed '/^[[:space:]]*$/d' | cut -c1-110 | head -14 || true
    echo '```'
    echo
}
: >"$work/profiles.md"
if command -v perf >/dev/null; then
    for run in "${profile_runs[@]}"; do
        IFS='|' read -r title name op bytes depth sessions <<<"$run"
        profile "$title" "$name" "$op" "$bytes" "$depth" "$sessions" >>"$work/profiles.md"
    done
fi

# ---- the report ----
notes=""
[ -f "$results" ] && notes=$(sed -n '/^## Notes/,$p' "$results")
machine="$(nproc) cores, $(sed -n 's/^model name[[:space:]]*: //p' /proc/cpuinfo | head -1),"
machine+=" $(awk '/MemTotal/ { printf "%.0f GiB", $2 / 1048576 }' /proc/meminfo), Linux $(uname -r)"
per() {  # KEY -> "CPU us | switches" per command
    local c s
    c=$(field "$1" 3)
    s=$(field "$1" 4)
    echo "${c:--} | ${s:--}"
}
{
    echo "# iscsi-target throughput beside tgt and the loopback limits"
    echo
    echo "Written by \`bench/perf.sh $seconds\` (ROUNDS=$rounds): $(date -u '+%Y-%m-%d %H:%M UTC')."
    echo
    echo "- machine: $machine; load average at the start: $load_start, at the end: $(cut -d' ' -f1-3 /proc/loadavg)"
    echo "- iscsilib: \`$bin\`, $bin_revision, its default window"
    [ -n "$base" ] && echo "- before: \`$base\`, $base_revision"
    echo "- tgt: $(dpkg-query -W -f='${Version}' tgt 2>/dev/null), LUN on a file in /dev/shm"
    echo "- initiator: bench/iscsi-load.c on libiscsi $(dpkg-query -W -f='${Version}' libiscsi7 2>/dev/null),"
    echo "  one session, sequential commands over a 256 MiB unit, header and data digests off"
    echo "- loopback exchange (4 KiB rows): bench/loopback-exchange.c at the same depth, one blocking"
    echo "  thread each side, 48-byte requests and 4144-byte answers (reads) or the reverse (writes),"
    echo "  in turn with the targets; its IOPS are the limit, its MB/s count the 4096 bytes of data;"
    echo "  its server's CPU time and thread switches per exchange are shown beside it"
    echo "- loopback TCP (64 KiB and 1 MiB rows): one iperf3 stream, best of two: $limit MB/s"
    echo "- each cell: $rounds runs of $seconds s per target, targets taking turns, the median shown;"
    echo "  CPU us and thread switches per command: all the target process's threads, from"
    echo "  /proc/PID/task/*/stat and status before and after each run, over the commands of that run;"
    echo "  initiator CPUs: CPU seconds of bench/iscsi-load.c (one thread per session) per second"
    echo
    echo "MB/s (10^6 bytes per second) and, in parentheses, commands per second."
    echo
    header="| workload | iscsilib |"
    rule="|---|---|"
    [ -n "$base" ] && { header+=" before |"; rule+="---|"; }
    header+=" tgt | iscsilib / tgt |"
    rule+="---|---|"
    [ -n "$base" ] && { header+=" iscsilib / before |"; rule+="---|"; }
    header+=" limit | % of limit | CPU us, iscsilib | switches, iscsilib | CPU us, tgt | switches, tgt | initiator CPUs, iscsilib |"
    rule+="---|---|---|---|---|---|---|"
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
                if [ "$bytes" = 4096 ]; then
                    row+=" exchange $(cell "exchange|$k"), its server $(field "exchange|$k" 3) us, $(field "exchange|$k" 4) switches |"
                else
                    row+=" iperf3 $limit |"
                fi
                row+=" $(percent "$(of_limit "$k")") | $(per "ours|$k") | $(per "tgt|$k") | $(field "ours|$k" 5) |"
                echo "$row"
            done
        done
    done
    echo
    echo "Eight sessions beside one, each with 32 4 KiB reads in flight (the two in turns, MB/s and"
    echo "commands per second of all sessions together):"
    echo
    echo "| workload | iscsilib | tgt | iscsilib / tgt | CPU us, iscsilib | switches, iscsilib | CPU us, tgt | switches, tgt | initiator CPUs, iscsilib |"
    echo "|---|---|---|---|---|---|---|---|---|"
    for s in 1 8; do
        k="read|4096|32|s$s"
        echo "| $s session$([ $s = 1 ] || echo s) | $(cell "ours|$k") | $(cell "tgt|$k") | $(ratio "ours|$k" "tgt|$k") | $(per "ours|$k") | $(per "tgt|$k") | $(field "ours|$k" 5) |"
    done
    echo "| 8 sessions / 1 | $(ratio "ours|read|4096|32|s8" "ours|read|4096|32|s1") | $(ratio "tgt|read|4096|32|s8" "tgt|read|4096|32|s1") | | | | | | |"
    echo
    if [ -n "$w1" ]; then
        echo "Window of one (\`--queue-depth 1\`), this build beside the earlier one, in turns with the"
        echo "cells above:"
        echo
        echo "| workload | iscsilib, window 1 | before, window 1 | ratio |"
        echo "|---|---|---|---|"
        for op in read write; do
            for bytes in "${sizes[@]}"; do
                for depth in 1 2; do
                    k="$op|$bytes|$depth"
                    echo "| $op $(human "$bytes") depth $depth | $(cell "w1|$k") | $(cell "before1|$k") | $(ratio "w1|$k" "before1|$k") |"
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
