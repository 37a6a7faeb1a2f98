#!/usr/bin/env bash
# Throw benchmark: the time of one C++ throw and catch, from a shallow and a
# deep call chain, with the runtime as it is and with the crash reporter's
# runtime hooks installed (every throw recorded with the stack before it),
# in the same Wine session; the ratios per depth.
#
# usage: bench/hooks/run.sh [throws per round]     (default 20000)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/hooks/. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
THROWS="${1:-20000}"
WORK="$BUILD/bench/hooks"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine

# The two programs take turns, three runs each; per depth and figure the
# median of the runs.
: >"$WORK/plain.txt"; : >"$WORK/hooked.txt"
for _ in 1 2 3; do
  "$BUILD/wine-run.sh" "$BUILD/bench/hooks/throwbench_plain.exe" "$THROWS" | tr -d '\r' >>"$WORK/plain.txt"
  "$BUILD/wine-run.sh" "$BUILD/bench/hooks/throwbench_hooked.exe" "$THROWS" | tr -d '\r' >>"$WORK/hooked.txt"
done
# "depth=D name=N ..." lines of several runs: per depth the median of each
# figure, in the lines' order.
medians() {
  /usr/bin/python3 - "$1" <<'PY'
import statistics, sys
figures = {}
for line in open(sys.argv[1]):
    words = line.split()
    if words:
        row = figures.setdefault(words[0], {})
        for word in words[1:]:
            name, value = word.split("=")
            row.setdefault(name, []).append(float(value))
for depth, row in figures.items():
    print(depth, " ".join("%s=%.0f" % (name, statistics.median(values)) for name, values in row.items()))
PY
}
plain=$(medians "$WORK/plain.txt")
hooked=$(medians "$WORK/hooked.txt")
echo "the runtime as it is (median ns of one throw and catch):"; echo "$plain"
echo "with the hooks' stand-ins linked in (off: hooks removed, on: installed):"; echo "$hooked"
# "depth=D off=N" of the plain build beside "depth=D off=N on=N" of the
# hooked one: the hooks' cost against the runtime as it is, and against the
# same program with the hooks removed.
paste -d ' ' <(echo "$plain") <(echo "$hooked") | awk '{
  split($2, plain, "="); split($4, off, "="); split($5, on, "=");
  printf "ratio %s: %.2f against the runtime as it is, %.2f against the hooks removed (target < 2.0)\n",
    $1, on[2] / plain[2], on[2] / off[2] }'
