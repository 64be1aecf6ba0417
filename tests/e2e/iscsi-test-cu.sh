#!/usr/bin/env bash
# libiscsi's conformance suites for the commands the target implements. Every test must pass
# except the ones listed below, which fail only because of the target's deliberately narrow
# profile; a new failure, or a listed one that starts passing, fails this script.
source "$(dirname "$0")/lib.sh"

declare -A expected=(
    [Inquiry.Standard]="the fixed standard INQUIRY data sets TRMTSK while it claims SPC-2 or later"
    [Inquiry.EVPD]="INQUIRY with EVPD 0 ignores the page code instead of refusing it"
    [Inquiry.BlockLimits]="only VPD pages 0x00, 0x80 and 0x83 exist; Block Limits (0xB0) is refused"
    [ModeSense6.Control-SWP]="MODE SENSE answers current values only; changeable values (page control 1) are refused, MODE SELECT does not exist"
    [ModeSense6.Residuals]="MODE SENSE is not cut to the allocation length, only to the Expected Data Transfer Length"
    [Read10.ReadProtect]="the RDPROTECT field is ignored"
    [Read16.ReadProtect]="the RDPROTECT field is ignored"
    [Write10.WriteProtect]="the WRPROTECT field is ignored"
    [Write16.WriteProtect]="the WRPROTECT field is ignored"
    [Verify10.VerifyProtect]="the VRPROTECT field is ignored"
    [Read10.DpoFua]="DPO and FUA are ignored"
    [Read16.DpoFua]="DPO and FUA are ignored"
    [Write10.DpoFua]="DPO and FUA are ignored"
    [Write16.DpoFua]="DPO and FUA are ignored"
    [Verify10.Dpo]="DPO is ignored"
    [iSCSIResiduals.Write10Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.Write16Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
)

# Each run is its own login.
runs=(SCSI.TestUnitReady SCSI.Inquiry SCSI.ReadCapacity10 SCSI.ReadCapacity16 SCSI.ModeSense6
      SCSI.Read10 SCSI.Read16 SCSI.Write10 SCSI.Write16 SCSI.Verify10 iSCSI.iSCSIResiduals
      iSCSI.iSCSIcmdsn)

start_target --log-level warning --target iqn.2026-01.org.example:cu --lun ram:64M
url="$URL_BASE/iqn.2026-01.org.example:cu/0"

declare -A failed=()
ran=0
for test in "${runs[@]}"; do
    out="$WORK/cu-$test.out"
    rc=0
    timeout --kill-after=2 60 iscsi-test-cu --dataloss --normal --test="$test" "$url" >"$out" 2>&1 || rc=$?
    [ "$rc" -ne 124 ] && [ "$rc" -ne 137 ] || fail "iscsi-test-cu --test=$test timed out: $(tail -20 "$out")"
    grep -q 'Run Summary' "$out" || fail "iscsi-test-cu --test=$test did not run: $(tail -20 "$out")"
    ran=$((ran + $(awk '/^ *tests /{print $3}' "$out")))
    while read -r suite name; do
        failed["$suite.$name"]=$test
    done < <(sed -n 's/^Suite \(.*\), Test \(.*\) had failures:$/\1 \2/p' "$out")
done

status=0
for name in "${!failed[@]}"; do
    if [ -z "${expected[$name]:-}" ]; then
        echo "UNEXPECTED FAILURE: $name; what iscsi-test-cu saw:" >&2
        sed -n "/^Suite ${name%%.*}, Test ${name#*.} had failures:/,/^\$/p" "$WORK/cu-${failed[$name]}.out" >&2
        status=1
    fi
done
for name in "${!expected[@]}"; do
    if [ -z "${failed[$name]:-}" ]; then
        echo "UNEXPECTED PASS: $name (listed as failing because ${expected[$name]}); update the list" >&2
        status=1
    else
        echo "expected failure: $name: ${expected[$name]}"
    fi
done
[ "$status" -eq 0 ] || fail "iscsi-test-cu results differ from the expected ones"
stop_target TERM 5
echo "iscsi-test-cu: $ran tests ran, ${#failed[@]} failed as expected"
