#!/usr/bin/env bash
# libiscsi's conformance suites for the commands the target implements. Every test must pass
# except the ones listed below, which fail only because of the target's deliberately narrow
# profile; a new failure, or a listed one that starts passing, fails this script.
source "$(dirname "$0")/lib.sh"

declare -A expected=(
    [Inquiry.Standard]="the fixed standard INQUIRY data sets TRMTSK while it claims SPC-2 or later"
    [Inquiry.BlockLimits]="Block Limits has its SBC-3 length while the standard INQUIRY data, kept as it was, names SBC-2"
    [ModeSense6.Control-SWP]="MODE SENSE answers current values only; changeable values (page control 1) are refused, MODE SELECT does not exist"
    [WriteSame10.UnmapUntilEnd]="the test asks to unmap with data that is not zeros and expects zeros; the device writes that data, as SBC-3 wants for data an unmapped block would not read back"
    [iSCSIResiduals.Write10Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.Write12Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.Write16Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.WriteVerify10Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.WriteVerify12Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
    [iSCSIResiduals.WriteVerify16Residuals]="a WRITE whose Expected Data Transfer Length differs from its transfer length is refused with CHECK CONDITION, not executed with residuals"
)

# Each run is its own login.
runs=(SCSI.TestUnitReady SCSI.Inquiry SCSI.ReadCapacity10 SCSI.ReadCapacity16 SCSI.ModeSense6
      SCSI.Read6 SCSI.Read10 SCSI.Read12 SCSI.Read16 SCSI.Write10 SCSI.Write12 SCSI.Write16
      SCSI.Verify10 SCSI.Verify12 SCSI.Verify16 SCSI.WriteVerify10 SCSI.WriteVerify12
      SCSI.WriteVerify16 SCSI.Prefetch10 SCSI.Prefetch16 SCSI.Unmap SCSI.WriteSame10
      SCSI.WriteSame16 SCSI.CompareAndWrite SCSI.ReportSupportedOpcodes iSCSI.iSCSIResiduals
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
