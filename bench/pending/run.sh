#!/usr/bin/env bash
# Pending-report benchmark: what copies planted where the crash reporter
# keeps its pending reports ("<temp>\<program>.voskExcept\pending\") cost a
# program's start. One start is the console test host loading and unloading
# the test build of the library (the reporter on, the save of pending copies
# on its thread included, since the unload waits for it), timed beside the
# same start with no copies. Three plants of COPIES copies each, made anew
# before every start: copies in the engine's format made for another
# program's file, copies under this program's name that are no report (NUL
# bytes), and reports in the engine's format for this program's own file
# (a start saves at most 16 of them). Per set the median of RUNS starts, and
# what it adds to the median start without copies.
#
# usage: bench/pending/run.sh [copies] [runs]     (defaults 2000 5)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/pending/. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
COPIES="${1:-2000}"
RUNS="${2:-5}"
WORK="$BUILD/bench/pending"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine

# The host under a name of its own, so that its temporary folder is its own.
rm -rf "$WORK"; mkdir -p "$WORK"
cp "$BUILD/tools/crashhost/crashhost.exe" "$WORK/pendingbench.exe"
windows() { echo "Z:$(echo "$1" | tr / '\\')"; }
library="$(windows "$BUILD/tools/crashhost/Launcher.dll")"
pending="$BUILD/wineprefix/drive_c/users/$(whoami)/Temp/pendingbench.voskExcept/pending"

# Plants COPIES copies of the kind $1 (after removing what the last start left).
plant() {
  rm -rf "$pending" "$WORK/bugreport.txt"
  [ "$1" = none ] && return
  /usr/bin/python3 - "$1" "$COPIES" "$pending" "$(windows "$WORK/bugreport.txt")" "$(windows "$WORK/other.txt")" <<'PY'
import os, sys, zlib
kind, copies, folder, mine, other = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
os.makedirs(folder)
prefix = lambda f: "%08x-" % zlib.crc32(f.upper().encode("latin-1"))
report = ("date/time          : 2024-05-06, 07:08:09, 10ms\r\n"
          "executable         : pendingbench.exe\r\n"
          "callstack crc      : $%08x, $22222222, $33333333\r\n"
          "exception class    : EPlanted\r\n"
          "exception message  : planted\r\n\r\nmain thread ($1):\r\n" + "0040100a +000 x.exe\r\n" * 40)
for n in range(copies):
    file, name = {"other": (other, prefix(other)), "junk": (mine, prefix(mine)), "own": (mine, prefix(mine))}[kind]
    text = "voskExcept pending report\r\nfile: %s\r\noptions: 1 0 1 1 1 2 \r\n\r\n" % file
    text += "forged\0\0" if kind == "junk" else report % n
    with open(os.path.join(folder, "%sf%07x-0000000000000000-1.txt" % (name, n)), "wb") as f:
        f.write(text.encode("latin-1"))
PY
}

# Median milliseconds of RUNS starts with the plant $1.
starts() {
  : >"$WORK/times.txt"
  # One start first that is not timed (Wine's caches).
  plant "$1"
  "$BUILD/wine-run.sh" "$WORK/pendingbench.exe" --lib "$library" load unload >/dev/null
  for _ in $(seq "$RUNS"); do
    plant "$1"
    elapsed_ms "$BUILD/wine-run.sh" "$WORK/pendingbench.exe" --lib "$library" load unload >>"$WORK/times.txt"
  done
  median <"$WORK/times.txt"
}

base=$(starts none)
echo "start without pending copies: ${base} ms (median of $RUNS)"
worst=0
for kind in other junk own; do
  ms=$(starts "$kind")
  added=$(( ms - base ))
  [ "$added" -gt "$worst" ] && worst=$added
  case "$kind" in
    other) what="copies for another program's file" ;;
    junk) what="copies under this program's name that are no report" ;;
    own) what="reports for this program's own file" ;;
  esac
  echo "start with $COPIES $what: ${ms} ms, ${added} ms more"
  if [ "$kind" = own ]; then
    echo "  the last start saved $(grep -c '^date/time' "$WORK/bugreport.txt") of them;" \
      "$(find "$pending" -type f | wc -l) copies are left for the next starts"
  fi
done
echo "$COPIES planted pending copies add at most ${worst} ms to a start (target: at most 500 ms)"
