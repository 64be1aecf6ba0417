# Shared helpers of the end-to-end scripts: start the host program on a free port below 3260,
# fail with what was seen, and stop everything at exit. Every wait is bounded.
#   source lib.sh; start_target [ARGS...]; ... uses $PORT, $URL_BASE, $TARGET_OUT, $TARGET_ERR
set -euo pipefail

TARGET_BIN=${TARGET_BIN:?path of iscsi-target}
WORK=$(mktemp -d "${TMPDIR:-/tmp}/iscsi-e2e.XXXXXX")
TARGET_PID=""

cleanup() {
    if [ -n "$TARGET_PID" ] && kill -0 "$TARGET_PID" 2>/dev/null; then
        kill -KILL "$TARGET_PID" 2>/dev/null || true
    fi
    rm -rf "$WORK"
}
trap cleanup EXIT

fail() {
    echo "FAIL: $*" >&2
    if [ -n "${TARGET_ERR:-}" ] && [ -f "$TARGET_ERR" ]; then
        echo "--- last lines of the target's standard error:" >&2
        tail -n 20 "$TARGET_ERR" >&2
    fi
    exit 1
}

# Runs a command with a time limit; its output goes to $WORK/last.out, shown on failure.
run() {
    local limit=$1
    shift
    local rc=0
    timeout --kill-after=2 "$limit" "$@" >"$WORK/last.out" 2>&1 || rc=$?
    if [ "$rc" -ne 0 ]; then
        cat "$WORK/last.out" >&2
        fail "'$*' exited with status $rc (124: timed out after ${limit}s)"
    fi
}

# Starts the host program (on the first free port from 3000 to 3259) and waits for its listening line.
start_target() {
    TARGET_OUT=$WORK/target.out
    TARGET_ERR=$WORK/target.err
    # Emptied here, not only by the redirection in the background child: a target started
    # before this one left its lines in the same files, and the wait below must not read them.
    : >"$TARGET_OUT"
    : >"$TARGET_ERR"
    "$TARGET_BIN" --ports 3000-3259 "$@" >"$TARGET_OUT" 2>"$TARGET_ERR" &
    TARGET_PID=$!
    local i
    for i in $(seq 1 100); do
        if grep -q '^iSCSI target listening on port ' "$TARGET_OUT" 2>/dev/null; then
            PORT=$(sed -n 's/^iSCSI target listening on port \([0-9]*\)$/\1/p' "$TARGET_OUT")
            URL_BASE=iscsi://127.0.0.1:$PORT
            return 0
        fi
        kill -0 "$TARGET_PID" 2>/dev/null || fail "iscsi-target exited at start: $(cat "$TARGET_ERR")"
        sleep 0.1
    done
    fail "iscsi-target printed no listening line within 10 s"
}

# Sends a signal and waits up to the given seconds for exit status 0.
stop_target() {
    local signal=${1:-TERM} limit=${2:-5}
    kill -"$signal" "$TARGET_PID"
    local i
    for i in $(seq 1 $((limit * 10))); do
        if ! kill -0 "$TARGET_PID" 2>/dev/null; then
            local rc=0
            wait "$TARGET_PID" || rc=$?
            TARGET_PID=""
            [ "$rc" -eq 0 ] || fail "iscsi-target exited with status $rc after SIG$signal"
            return 0
        fi
        sleep 0.1
    done
    fail "iscsi-target did not exit within ${limit}s of SIG$signal"
}
