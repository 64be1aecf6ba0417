#!/usr/bin/env bash
# Every suite of libiscsi's iscsi-test-cu against the host program. Each test's result is
# compared with the table below, so a new failure, a new pass and a new skip all fail this
# script. The SCSI and iSCSI families hold every suite: ALL is the two together, and the LINUX
# family repeats SCSI suites, test for test, for local SCSI generic devices.
#   CU_JOBS=N   suites run at once (default 8)
#   CU_KEEP=DIR keep every suite's output in DIR
#   CU_TARGET_ARGS="..." more arguments for the host program (e.g. --queue-depth 1)
#   CU_UNIT=ram|file|rbd the kind of each suite's unit (default ram): a 64 MiB RAM unit, a
#                        64 MiB file (on io_uring where the kernel allows it), or a 64 MiB
#                        image in pool rbd of the cluster of CU_CEPH_CONF
#   CU_SUITES=REGEX      run only the suites whose names match (grep -E)
#   CU_SKIP_SUITES=REGEX leave out the suites whose names match
#   CU_TIMEOUT=S         seconds one suite may take (default 30)
source "$(dirname "$0")/lib.sh"

# One row per suite, and one per test whose result differs from its suite's row:
#   NAME  RESULT  REASON
# RESULT is what the test reports: pass; fail; skip (it ran and said "[SKIPPED]": the target
# lacks what it checks); none (iscsi-test-cu stopped before the test reported a result);
# either (pass or fail, decided by thread timing: a failure counts only when the test, run again
# on its own, then passes). Every row but a pass says why.
expectations() {
    cat <<'TABLE'
iSCSI.iSCSIResiduals                    pass
iSCSI.iSCSITMF                          pass
iSCSI.iSCSITMF.AbortTaskSimpleAsync     pass
iSCSI.iSCSIcmdsn                        pass
iSCSI.iSCSIdatasn                       pass
SCSI.CompareAndWrite                    pass
SCSI.ExtendedCopy                       skip  EXTENDED COPY and RECEIVE COPY RESULTS are not implemented
SCSI.GetLBAStatus                       pass
SCSI.Inquiry                            pass
SCSI.Mandatory                          pass
SCSI.ModeSense6                         pass
SCSI.MultipathIO                        pass
SCSI.NoMedia                            pass
SCSI.OrWrite                            pass
SCSI.Prefetch10                         pass
SCSI.Prefetch16                         pass
SCSI.PreventAllow                       skip  units are not removable
SCSI.PrinReadKeys                       pass
SCSI.PrinReportCapabilities             pass
SCSI.PrinServiceactionRange             pass
SCSI.ProutClear                         pass
SCSI.ProutPreempt                       pass
SCSI.ProutRegister                      pass
SCSI.ProutReserve                       pass
SCSI.Read10                             pass
SCSI.Read12                             pass
SCSI.Read16                             pass
SCSI.Read6                              pass
SCSI.ReadCapacity10                     pass
SCSI.ReadCapacity16                     pass
SCSI.ReadDefectData10                   pass
SCSI.ReadDefectData12                   pass
SCSI.ReadOnly                           pass
SCSI.ReceiveCopyResults                 skip  RECEIVE COPY RESULTS is not implemented
SCSI.ReportSupportedOpcodes             pass
SCSI.ReportSupportedOpcodes.OneCommand  skip  the test takes INVALID FIELD IN CDB, the answer for a command without service actions asked for by service action, to mean the command is missing
SCSI.Reserve6                           pass
SCSI.Reserve6.TargetColdReset           skip  TARGET COLD RESET is answered "function not supported" (one connection per session, no cold reset of the target)
SCSI.Sanitize                           skip  SANITIZE is not implemented
SCSI.StartStopUnit                      pass
SCSI.StartStopUnit.Simple               skip  units are not removable
SCSI.TestUnitReady                      pass
SCSI.Unmap                              pass
SCSI.Verify10                           pass
SCSI.Verify12                           pass
SCSI.Verify16                           pass
SCSI.Write10                            pass
SCSI.Write12                            pass
SCSI.Write16                            pass
SCSI.WriteAtomic16                      pass
SCSI.WriteSame10                        pass
SCSI.WriteSame10.UnmapUntilEnd          fail  the test asks to unmap with data that is not zeros and expects zeros; the device writes data that an unmapped block would not read back, as SBC-3 wants
SCSI.WriteSame16                        pass
SCSI.WriteVerify10                      pass
SCSI.WriteVerify12                      pass
SCSI.WriteVerify16                      pass
TABLE
}

# Each suite runs against a 64 MiB RAM unit of its own, except where said here.
# The read-only unit is a file, opened for reading only.
truncate -s 64M "$WORK/read-only.img"
declare -A unit_spec=(
    [SCSI.ReadOnly]="file:$WORK/read-only.img,ro"
)
# 512-byte blocks on 4 KiB physical blocks, for the suites whose tests need several logical
# blocks per physical block.
for suite in SCSI.CompareAndWrite SCSI.WriteSame10 SCSI.WriteSame16; do
    unit_spec[$suite]=ram:64M:512/4096
done
declare -A cu_options=(
    [SCSI.Sanitize]=--allow-sanitize  # on a RAM unit nothing is lost
)
# The reservation suites log in as two initiators, each with an initiator name of its own.
two_initiators="-i iqn.2026-01.org.example:cu-first -I iqn.2026-01.org.example:cu-second"
for suite in SCSI.PrinReadKeys SCSI.PrinServiceactionRange SCSI.PrinReportCapabilities \
             SCSI.ProutRegister SCSI.ProutReserve SCSI.ProutClear SCSI.ProutPreempt SCSI.Reserve6; do
    cu_options[$suite]=$two_initiators
done
declare -A second_url=(
    [SCSI.MultipathIO]=yes  # a second session to the same unit, through the other portal group
)

declare -A expected=() reason=()
while read -r name result why; do
    [ -n "$name" ] || continue
    case "$result" in
        pass) ;;
        fail | skip | none | either) [ -n "$why" ] || fail "table row $name: a $result row says why" ;;
        *) fail "table row $name: result '$result' is not pass, fail, skip, none or either" ;;
    esac
    [ -z "${expected[$name]:-}" ] || fail "table row $name appears twice"
    expected[$name]=$result
    reason[$name]=$why
done < <(expectations)

listing=$(iscsi-test-cu -l)
# iSCSI first: its suites take longest.
mapfile -t suites < <(awk -F. 'NF == 2 && $1 == "iSCSI"' <<<"$listing"
                      awk -F. 'NF == 2 && $1 == "SCSI"' <<<"$listing")
mapfile -t tests < <(awk -F. 'NF == 3 && ($1 == "SCSI" || $1 == "iSCSI")' <<<"$listing")
if [ -n "${CU_SUITES:-}" ]; then
    mapfile -t suites < <(printf '%s\n' "${suites[@]}" | grep -E "^(${CU_SUITES})\$")
    mapfile -t tests < <(printf '%s\n' "${tests[@]}" | grep -E "^(${CU_SUITES})\.")
fi
if [ -n "${CU_SKIP_SUITES:-}" ]; then
    mapfile -t suites < <(printf '%s\n' "${suites[@]}" | grep -vE "^(${CU_SKIP_SUITES})\$")
    mapfile -t tests < <(printf '%s\n' "${tests[@]}" | grep -vE "^(${CU_SKIP_SUITES})\.")
fi
[ "${#suites[@]}" -gt 0 ] || fail "iscsi-test-cu -l listed no suites: $listing"
# The other families must hold nothing the two do not: a test of their own would go unrun.
others=$(awk -F. 'NF == 3 && $1 != "SCSI" && $1 != "iSCSI" {
                      name = $0; sub(/^[^.]*\./, "", name); print name }' <<<"$listing" | sort -u |
         comm -23 - <(awk -F. 'NF == 3 && ($1 == "SCSI" || $1 == "iSCSI") {
                               name = $0; sub(/^[^.]*\./, "", name); print name }' <<<"$listing" | sort -u))
[ -z "$others" ] || fail "iscsi-test-cu lists tests outside the SCSI and iSCSI families: $others"

target_of() {
    local name=${1,,}
    echo "iqn.2026-01.org.example:cu-${name//./-}"
}

# The unit of one suite, of the kind CU_UNIT names.
unit_of() {
    local suite=$1 name=${1,,}
    name=${name//./-}
    case "${CU_UNIT:-ram}" in
        ram) echo "ram:64M" ;;
        file)
            truncate -s 64M "$WORK/$name.img"
            echo "file:$WORK/$name.img"
            ;;
        rbd)
            timeout 30 rbd -c "${CU_CEPH_CONF:?conf file of the cluster}" create "rbd/$name" \
                --size 64M >&2 || fail "rbd create rbd/$name failed"
            echo "rbd:rbd/$name"
            ;;
        *) fail "CU_UNIT=${CU_UNIT} is not ram, file or rbd" ;;
    esac
}

args=()
for suite in "${suites[@]}"; do
    args+=(--target "$(target_of "$suite")" --lun "${unit_spec[$suite]:-$(unit_of "$suite")}")
done
# Two portals, each a target portal group (and SCSI target port group) of its own.
# shellcheck disable=SC2086
start_target --log-level warning --listen 127.0.0.1 --listen 127.0.0.2 ${CU_TARGET_ARGS:-} \
    "${args[@]}"
PORT2=$(sed -n 's/^listening on 127\.0\.0\.2:\([0-9]*\): .*$/\1/p' "$TARGET_OUT")
[ -n "$PORT2" ] || fail "the second portal is not listed: $(cat "$TARGET_OUT")"

# Prints "SUITE.TEST RESULT" for every test of one suite's output that reported a result.
# CUnit writes "  Test: NAME ..." before a test and "passed" or "FAILED" after it, at the start
# of a line or right after the dots; what the test prints comes in between.
parse_results() {
    local family=$1 file=$2
    awk -v family="$family" '
        function finish(result) {
            if (open) print family "." suite "." test, result
            open = 0
        }
        /^Suite: / { suite = $2; open = 0; next }
        {
            line = $0
            if (match(line, /^  Test: [^ ]+ \.\.\./)) {
                test = substr(line, 9, RLENGTH - 12)
                line = substr(line, RLENGTH + 1)
                open = 1
                skipped = 0
            }
            if (!open) next
            if (line ~ /^passed/) finish(skipped ? "skip" : "pass")
            else if (line ~ /^FAILED/) finish("fail")
            else if (index(line, "[SKIPPED]")) skipped = 1
        }' "$file"
}

run_suite() {
    local suite=$1 out=$WORK/cu-$1.out rc=0
    local url=$URL_BASE/$(target_of "$suite")/0
    local urls=("$url")
    [ -z "${second_url[$suite]:-}" ] || urls+=("iscsi://127.0.0.2:$PORT2/$(target_of "$suite")/0")
    # shellcheck disable=SC2086
    timeout --kill-after=2 "${CU_TIMEOUT:-30}" iscsi-test-cu --dataloss ${cu_options[$suite]:-} --test="$suite" \
        "${urls[@]}" >"$out" 2>&1 || rc=$?
    [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || echo "TIMED OUT after ${CU_TIMEOUT:-30} s" >>"$out"
    parse_results "${suite%%.*}" "$out" >"$WORK/cu-$suite.results"
}

# Runs one test on its own again (against its suite's unit); true when it passes.
rerun_passes() {
    local name=$1 suite=${1%.*} out=$WORK/rerun-$1.out
    local url=$URL_BASE/$(target_of "$suite")/0
    # shellcheck disable=SC2086
    timeout --kill-after=2 "${CU_TIMEOUT:-30}" iscsi-test-cu --dataloss ${cu_options[$suite]:-} --test="$name" \
        "$url" >"$out" 2>&1 || true
    [ "$(parse_results "${suite%%.*}" "$out")" = "$name pass" ]
}

pids=()
for suite in "${suites[@]}"; do
    while [ "$(jobs -rp | grep -cvx "$TARGET_PID")" -ge "${CU_JOBS:-8}" ]; do
        wait -n || true
    done
    run_suite "$suite" 2>>"$WORK/cu-$suite.out" &
    pids+=($!)
done
wait "${pids[@]}"
kill -0 "$TARGET_PID" 2>/dev/null || fail "iscsi-target ended while the suites ran"
[ -z "${CU_KEEP:-}" ] || { mkdir -p "$CU_KEEP" && cp "$WORK"/cu-* "$CU_KEEP"/; }

declare -A actual=()
while read -r name result; do
    actual[$name]=$result
done < <(cat "$WORK"/cu-*.results)

declare -A count=([pass]=0 [fail]=0 [skip]=0 [none]=0)
declare -A listed=()
status=0
for name in "${tests[@]}"; do
    listed[$name]=1
    listed[${name%.*}]=1
    suite=${name%.*}
    got=${actual[$name]:-none}
    count[$got]=$((count[$got] + 1))
    row=$name
    [ -n "${expected[$row]:-}" ] || row=$suite
    want=${expected[$row]:-}
    if [ -z "$want" ]; then
        echo "NO ROW: $name ($got); add a row for it or for $suite" >&2
        status=1
    elif [ "$want" = either ] && [ "$got" = fail ] && rerun_passes "$name"; then
        echo "either: $name failed, then passed on its own (${reason[$row]})" >&2
    elif [ "$got" != "$want" ] && ! { [ "$want" = either ] && [ "$got" = pass ]; }; then
        echo "UNEXPECTED: $name: $got, the table says $want${reason[$row]:+ (${reason[$row]})}" >&2
        test=${name##*.}
        sed -n "/^  Test: $test \.\.\./,/^\(  Test: \|Run Summary\)/p" "$WORK/cu-$suite.out" | head -40 >&2
        grep -q 'TIMED OUT' "$WORK/cu-$suite.out" && echo "($suite timed out)" >&2
        status=1
    fi
done
for row in "${!expected[@]}"; do
    # The rows of the suites left out are not looked at.
    [ -n "${CU_SUITES:-}" ] && continue
    [ -n "${CU_SKIP_SUITES:-}" ] && [[ "$row" =~ ^(${CU_SKIP_SUITES})(\.|$) ]] && continue
    [ -n "${listed[$row]:-}" ] || { echo "STALE ROW: $row is no test or suite of iscsi-test-cu" >&2; status=1; }
done
summary="${#tests[@]} tests in ${#suites[@]} suites: ${count[pass]} pass, ${count[fail]} fail, ${count[skip]} skip, ${count[none]} without result"
[ "$status" -eq 0 ] || fail "iscsi-test-cu results differ from the table; $summary"
stop_target TERM 5
echo "iscsi-test-cu: $summary, all as expected"
