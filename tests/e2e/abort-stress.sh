#!/usr/bin/env bash
# libiscsi's ABORT TASK right behind a write that has all its data, run again and again against
# one host program: the abort's answer and the write's must agree every time (never "function
# complete" together with the write's GOOD). .ci/run runs it on the ASan build.
#   ABORT_RUNS=N  runs (default 300); the whole loop is bounded at 240 s
source "$(dirname "$0")/lib.sh"

runs=${ABORT_RUNS:-300}
start_target --log-level warning --target iqn.2026-01.org.example:abort-stress --lun ram:16M
url=$URL_BASE/iqn.2026-01.org.example:abort-stress/0
deadline=$((SECONDS + 240))
for i in $(seq 1 "$runs"); do
    [ "$SECONDS" -lt "$deadline" ] || fail "only $((i - 1)) of $runs runs within 240 s"
    rc=0
    timeout --kill-after=2 20 iscsi-test-cu --dataloss \
        --test=iSCSI.iSCSITMF.AbortTaskSimpleAsync "$url" >"$WORK/run.out" 2>&1 || rc=$?
    grep -q 'Test: AbortTaskSimpleAsync \.\.\.passed' "$WORK/run.out" || {
        cat "$WORK/run.out" >&2
        fail "run $i of $runs: AbortTaskSimpleAsync did not pass (status $rc)"
    }
done
stop_target TERM 10
echo "abort-stress: $runs runs of AbortTaskSimpleAsync passed"
