#!/usr/bin/env bash
# Throw benchmark: the time of one C++ throw and catch, from a shallow and a
# deep call chain, with the runtime as it is and with the crash reporter's
# runtime hooks installed (every throw recorded with the stack before it),
# in the same Wine session; the ratios per depth.
#
#   bench/hooks/run.sh [throws per round]     (default 20000)
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
THROWS="${1:-20000}"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine

plain=$("$BUILD/wine-run.sh" "$BUILD/bench/hooks/throwbench_plain.exe" "$THROWS" | tr -d '\r')
hooked=$("$BUILD/wine-run.sh" "$BUILD/bench/hooks/throwbench_hooked.exe" "$THROWS" | tr -d '\r')
echo "the runtime as it is (median ns of one throw and catch):"; echo "$plain"
echo "with the hooks' stand-ins linked in (off: hooks removed, on: installed):"; echo "$hooked"
# "depth=D off=N" of the plain build beside "depth=D off=N on=N" of the
# hooked one: the hooks' cost against the runtime as it is, and against the
# same program with the hooks removed.
paste -d ' ' <(echo "$plain") <(echo "$hooked") | awk '{
  split($2, plain, "="); split($4, off, "="); split($5, on, "=");
  printf "ratio %s: %.2f against the runtime as it is, %.2f against the hooks removed (target < 2.0)\n",
    $1, on[2] / plain[2], on[2] / off[2] }'
