#!/usr/bin/env bash
# Fault-to-report benchmark: the time from a fault to the complete bug-report
# file on disk, for an access violation on a worker thread and for a stack
# overflow on the main thread (a recursion some thousands of calls deep),
# with the test hosts and the test build of the library (debug information
# beside both). The host writes the system time just before it faults
# ("fault=... at=SECONDS"); the report's time is its file's last write.
# Per kind the median of the runs, then the overflow's against the worker's.
#
# usage: bench/faults/run.sh [runs]     (default 7)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/faults/. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
RUNS="${1:-7}"
WORK="$BUILD/bench/faults"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine

# The host in a folder of its own, so that its report goes there.
rm -rf "$WORK"; mkdir -p "$WORK"
cp "$BUILD/tools/crashhost/crashhost.exe" "$BUILD/tools/crashhost/crashhost.vosk" "$WORK/"
library="Z:$(echo "$BUILD/tools/crashhost/Launcher.dll" | tr / '\\')"

# Milliseconds from the fault to the report file's last write, for one run of
# the step $1.
report_ms() {
  rm -f "$WORK/bugreport.txt"
  local at
  # (A fault on the main thread ends the host with exit code 1.)
  at=$({ "$BUILD/wine-run.sh" "$WORK/crashhost.exe" --lib "$library" load "$1" 2>/dev/null || true; } |
    tr -d '\r' | sed -n 's/^fault=.* at=\([0-9.]*\).*/\1/p' | head -n 1)
  [ -n "$at" ] && [ -f "$WORK/bugreport.txt" ] || { echo "no report of $1" >&2; exit 1; }
  awk -v at="$at" -v done="$(stat -c %.6Y "$WORK/bugreport.txt")" 'BEGIN { printf "%.0f\n", (done - at) * 1000 }'
}

# The two kinds take turns.
: >"$WORK/worker.txt"; : >"$WORK/overflow.txt"
for _ in $(seq "$RUNS"); do
  report_ms av-worker >>"$WORK/worker.txt"
  report_ms overflow >>"$WORK/overflow.txt"
done
worker=$(median <"$WORK/worker.txt")
overflow=$(median <"$WORK/overflow.txt")
echo "access violation on a worker: report on disk ${worker} ms after the fault (median of $RUNS)"
echo "stack overflow on the main thread: ${overflow} ms, $(awk -v o="$overflow" -v w="$worker" 'BEGIN { printf "%.2f", o / (w > 0 ? w : 1) }') times the worker's"
echo "stack overflow: report on disk ${overflow} ms after the fault (target: at most 500 ms)"
