#!/usr/bin/env bash
# Applies one named mutation (a single edit that removes a check or a call, listed below) to a
# copy of the tree, builds the copy's unit tests and runs the tests meant to catch it. A mutation
# is caught when those tests fail.
#   scripts/mutate.sh list            the mutations, with the file each edits
#   scripts/mutate.sh NAME [NAME...]  each in turn: "NAME: caught" or "NAME: SURVIVED"
# The copy and its build live in $MUTATE_DIR (default /tmp/iscsilib-mutate), reused from one run to
# the next so that only what a mutation touches is rebuilt. Exit status 1 when a mutation
# survives or no longer applies.
set -euo pipefail
cd "$(dirname "$0")/.."
src=$PWD
work=${MUTATE_DIR:-/tmp/iscsilib-mutate}
jobs=${MUTATE_JOBS:-6}

# name @ file @ sed script (must change the file) @ gtest filter of the tests meant to catch it
mutations=(
    "answer-after-abort@src/iscsilib/session/ScsiCommandExecCtx.cpp@s/answer = !failure \&\& !m_Aborted \&\& (result || built);/answer = !failure \&\& (result || built);/@ScsiCommandExecCtx.*:IscsiServerTest.TaskManagement*"
    "abort-task-set@src/iscsilib/session/TaskManagementCommand.cpp@/m_Tasks.AbortTaskSet(lun, hold);/d@IscsiServerTest.SetWide*:IscsiServerTest.TaskManagement*"
    "unit-reset@src/iscsilib/session/TaskManagementCommand.cpp@/m_Tasks.ResetUnits(\&target, lun, hold);/d@IscsiServerTest.SetWide*:IscsiServerTest.TaskManagement*"
    "warm-reset@src/iscsilib/session/TaskManagementCommand.cpp@/m_Tasks.ResetUnits(\&target, std::nullopt, hold);/d@IscsiServerTest.SetWide*:IscsiServerTest.TaskManagement*"
    "reset-other-sessions@src/iscsilib/session/Session.cpp@s/peer->AbortUnitTasks(target, lun, hold);/(void)peer;/@IscsiServerTest.SetWide*"
    "command-data-unreserved@src/iscsilib/session/Session.cpp@s/const std::uint64_t bytes = std::min(task->info.dataLength, kMaxCommandData);/const std::uint64_t bytes = 0;/@IscsiServerTest.StalledWriter*"
    "stalled-write-not-ended-by-abort@src/iscsilib/session/ScsiCommandExecCtx.cpp@s/finishNow = m_State == EState::DataWait;/finishNow = false;/@IscsiServerTest.StalledWriter*"
    "stalled-write-not-ended-by-close@src/iscsilib/session/ScsiCommandExecCtx.cpp@/case CScsiDataOutTask::EDataEnd::Closed:/,/return;/s/Finish(std::nullopt, false,/(void)(/@IscsiServerTest.StalledWriter*:ScsiCommandExecCtx.*"
    "refused-abort-touches-answered-write@src/iscsilib/session/ScsiCommandExecCtx.cpp@/^bool CScsiCommandExecCtx::Abort() {/,/^}/s/            return false;/            (void)0;/@ScsiCommandExecCtx.*:IscsiServerTest.*"
    "unit-throws-anything@src/iscsilib/scsi/ScsiDevice.cpp@0,/} catch (\.\.\.) {/s//} catch (const std::bad_alloc\&) {/@ScsiDevice*:IscsiServerTest.*"
    "range-lock-exclusive-ignores-shared@src/iscsilib/scsi/LbaRangeLock.cpp@s/if (overlap \&\& (earlier->Exclusive || at->Exclusive)) {/if (overlap \&\& earlier->Exclusive) {/@LbaRangeLock.*:ScsiDeviceConcurrency.*"
    "write-range-unreserved@src/iscsilib/scsi/ScsiDevice.cpp@/^SScsiCommandResponse CScsiDevice::WriteBlocks(/,/^}/s/CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), lba, count, false)/0/@ScsiDeviceConcurrency.*"
    "write-same-range-unreserved@src/iscsilib/scsi/ScsiDevice.cpp@/^SScsiCommandResponse CScsiDevice::WriteSame(/,/^}/s/CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, count, false)/0/@ScsiDeviceConcurrency.*"
    "write-verify-range-unreserved@src/iscsilib/scsi/ScsiDevice.cpp@/^SScsiCommandResponse CScsiDevice::WriteAndVerifyBlocks(/,/^}/s/CLbaRangeLock::Reserve(CLbaRangeLock::ForUnit(unit), range.Lba, range.Count, false)/0/@ScsiDeviceConcurrency.*"
    "file-short-write@src/iscsilib/devices/FileLunDevice.cpp@/^void CFileLunDevice::Write(/,/^}/s/done += static_cast<std::uint64_t>(n);/done = count;/@FileLunDevice.*"
    "file-short-read@src/iscsilib/devices/FileLunDevice.cpp@/^void CFileLunDevice::Read(/,/^}/s/done += static_cast<std::uint64_t>(n);/done = count;/@FileLunDevice.*"
    "file-write-interrupted@src/iscsilib/devices/FileLunDevice.cpp@/^void CFileLunDevice::Write(/,/^}/s/if (n < 0 \&\& errno == EINTR) {/if (false) {/@FileLunDevice.*"
    "file-write-of-nothing@src/iscsilib/devices/FileLunDevice.cpp@s/        if (n <= 0) {/        if (n < 0) {/@FileLunDevice.*"
    "file-zeros-where-no-holes@src/iscsilib/devices/FileLunDevice.cpp@/^        WriteZeros(offset, count);/d@FileLunDevice.*"
    "file-sync-after-punch@src/iscsilib/devices/FileLunDevice.cpp@s/if (rc != 0 || ::fdatasync(m_Fd) != 0) {/if (rc != 0) {/@FileLunDevice.*"
    "unmap-range-unreserved@src/iscsilib/scsi/ScsiDevice.cpp@/^SScsiCommandResponse CScsiDevice::Unmap(/,/^}/s/CLbaRangeLock::Reserve(lock, range.Lba, range.Count, false)/0/@ScsiDeviceConcurrency.*"
    "logout-does-not-wait@src/iscsilib/session/Session.cpp@s/if (m_Held.empty() \&\& m_Running.empty()) {/if (true) {/@SessionScheduling.*"
    "log-line-outside-sink-lock@src/iscsilib/support/Logging.cpp@s/    std::shared_lock<std::shared_mutex> lock(g_SinkMutex);/    (void)0;/@Logging.*"
    "tmf-answer-before-tasks-stop@src/iscsilib/session/TaskManagementCommand.cpp@s/if (!m_Gate->open) {/if (false) {/@IscsiServerTest.TaskManagement*:IscsiServerTest.SetWide*"
    "late-completion-answers-again@src/iscsilib/scsi/AsyncLunAdapter.cpp@s/if (pending->Finished.exchange(true)) {/if (false) {/@AsyncLunAdapter.*"
    "deadline-left-after-completion@src/iscsilib/scsi/AsyncLunAdapter.cpp@/CCompletionDeadlines::Instance().Cancel(pending->Deadline);/d@AsyncLunAdapter.*"
    "data-out-unregisters-newer-task@src/iscsilib/connection/ScsiDataChannel.cpp@s/if (it == m_Tasks.end() || it->second.get() != \&task) {/if (it == m_Tasks.end()) {/@ScsiDataOutTask.*:EventDrivenFaults.*"
)

field() { # field N LINE
    local IFS='@'
    read -r -a parts <<<"$2"
    printf '%s' "${parts[$1]}"
}

if [ "${1:-list}" = list ]; then
    for m in "${mutations[@]}"; do
        printf '%-32s %s\n' "$(field 0 "$m")" "$(field 1 "$m")"
    done
    exit 0
fi

status=0
for name in "$@"; do
    entry=
    for m in "${mutations[@]}"; do
        [ "$(field 0 "$m")" = "$name" ] && entry=$m
    done
    if [ -z "$entry" ]; then
        echo "$name: no such mutation (scripts/mutate.sh list)" >&2
        status=1
        continue
    fi
    file=$(field 1 "$entry")
    script=$(field 2 "$entry")
    filter=$(field 3 "$entry")

    # The copy follows the tree; whatever differs from it (a file an earlier mutation changed,
    # or the tree's own edits) is touched, so that the build sees it whatever its time stamp.
    git ls-files -co --exclude-standard | while read -r path; do
        if [ -f "$path" ] && ! cmp -s "$path" "$work/tree/$path"; then
            mkdir -p "$work/tree/$(dirname "$path")"
            cp "$path" "$work/tree/$path"
            touch "$work/tree/$path"
        fi
    done
    sed -i -e "$script" "$work/tree/$file"
    touch "$work/tree/$file"
    if cmp -s "$src/$file" "$work/tree/$file"; then
        echo "$name: does not apply any more (nothing in $file matches)" >&2
        status=1
        continue
    fi
    { diff -u "$src/$file" "$work/tree/$file" || true; } | sed -n "3,\$p" | grep "^[-+]" | sed "s/^/    /"
    cmake -S "$work/tree" -B "$work/build" -DISCSILIB_BUILD_TESTS=ON -DISCSILIB_BUILD_BENCH=OFF \
        >/dev/null
    if ! cmake --build "$work/build" -j "$jobs" --target iscsilib-tests >"$work/build.log" 2>&1; then
        echo "$name: does not build ($work/build.log)" >&2
        status=1
        continue
    fi
    if (cd "$work/build" && timeout 600 ./tests/iscsilib-tests --gtest_filter="$filter" \
        >"$work/$name.log" 2>&1); then
        echo "$name: SURVIVED ($filter)"
        status=1
    else
        failed=$(grep '^\[  FAILED  \] [A-Za-z]' "$work/$name.log" | sed 's/^\[  FAILED  \] //; s/ (.*//' | sort -u | tr '\n' ' ' || true)
        if [ -z "$failed" ]; then
            # The run ended without its summary: it crashed inside the last test it started.
            failed="$(grep '^\[ RUN      \]' "$work/$name.log" | tail -n 1 | sed 's/^\[ RUN      \] //') (crashed)" || true
        fi
        echo "$name: caught by $failed"
    fi
done
# The copy goes back to the tree's state on the next run; its build stays for reuse.
exit $status
