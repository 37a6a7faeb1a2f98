#!/usr/bin/env bash
# Damaged-archive benchmark: archives of about 7.8 KB whose records claim far
# more than the file holds (a directory of 256 MB to 2 GB behind a volume
# number of 0x8000, ZIP64 sizes and counts of 2^40) are refused by ziptool
# list, test and extract as fast as a whole archive of the same entries is
# listed, tested and extracted, in about as little memory. Per case and
# command the best wall time of the runs and the peak resident memory of the
# Wine process, beside the whole archive's for the same command; the exit
# codes of Info-ZIP unzip, 7z and Python's zipfile (native) listing the same
# files for reference. The last lines: the most memory above the whole
# archive's and the worst time ratio, with their targets.
#
# usage: bench/zip/damaged.sh [runs]     (default 5)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/damaged/. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
RUNS="${1:-5}"
WORK="$BUILD/bench/damaged"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine
rm -rf "$WORK"; mkdir -p "$WORK"
craft() { /usr/bin/python3 "$ROOT/tests/zip/craft.py" "$@"; }

# name and the claim of each case; "whole" is the same archive undamaged.
cases=(
  "whole claims none 0"
  "disk8000-256M claims disk 0x8000 0x10000036"
  "disk8000-512M claims disk 0x8000 0x20000036"
  "disk8000-768M claims disk 0x8000 0x30000036"
  "disk8000-2G claims disk 0x8000 0x7FFFFFF0"
  "dirsize-2G claims dirsize 0x7FFFFFF0"
  "set-entry-2G claims setentry 0x7FFFFFF0"
  "zip64-dirsize claims zip64dirsize 0x10000000000"
  "zip64-count claims zip64count 0x10000000000"
)
for c in "${cases[@]}"; do
  set -- $c
  name=$1; shift
  craft "$1" "$WORK/$name.zip" "${@:2}"
done

win() { echo "Z:$1" | tr / '\\'; }
ziptool="$BUILD/tools/ziptool/ziptool.exe"

# Peak resident set (KB) of "$@", its output dropped: the largest of the
# processes it started and waited for (Wine's included), as the kernel
# counts them for a parent.
peak_kb() {
  /usr/bin/python3 -c 'import resource, subprocess, sys
subprocess.run(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
print(resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss)' "$@"
}

# Best wall time (ms) and the largest peak resident set (KB) of RUNS runs.
measure() {
  local times=() peak=0 t kb
  for _ in $(seq "$RUNS"); do
    kb=$(peak_kb "$@")
    [ "$kb" -gt "$peak" ] && peak=$kb
    t=$(elapsed_ms bash -c '"$@" >/dev/null 2>&1 || true' _ "$@")
    times+=("$t")
  done
  echo "$(printf '%s\n' "${times[@]}" | best) $peak"
}

declare -A whole_ms whole_kb
for command in list test extract; do
  args=("$command" "$(win "$WORK/whole.zip")")
  [ "$command" = extract ] && args+=("$(win "$WORK/out-whole")")
  read -r whole_ms[$command] whole_kb[$command] < <(measure "$BUILD/wine-run.sh" "$ziptool" "${args[@]}")
done

printf '%-16s %-8s %8s %7s %9s   %s\n' case command ms ratio peak_kb "unzip/7z/python exit codes"
worst=0
worst_kb=0
for c in "${cases[@]}"; do
  set -- $c
  name=$1
  zipfile="$WORK/$name.zip"
  ref="$(unzip -l "$zipfile" >/dev/null 2>&1; echo -n "$?")/$(7z l "$zipfile" >/dev/null 2>&1; echo -n "$?")/$(
    /usr/bin/python3 -c 'import sys, zipfile; zipfile.ZipFile(sys.argv[1]).namelist()' "$zipfile" >/dev/null 2>&1
    echo -n "$?")"
  for command in list test extract; do
    args=("$command" "$(win "$zipfile")")
    [ "$command" = extract ] && args+=("$(win "$WORK/out-$name")")
    read -r ms kb < <(measure "$BUILD/wine-run.sh" "$ziptool" "${args[@]}")
    ratio=$(awk -v m="$ms" -v b="${whole_ms[$command]}" 'BEGIN { printf "%.2f", m / b }')
    printf '%-16s %-8s %8s %7s %9s   %s\n' "$name" "$command" "$ms" "$ratio" "$kb" "$ref"
    [ "$name" = whole ] && continue
    worst=$(awk -v w="$worst" -v r="$ratio" 'BEGIN { print (r > w ? r : w) }')
    extra=$((kb - ${whole_kb[$command]}))
    [ "$extra" -gt "$worst_kb" ] && worst_kb=$extra
  done
done
printf 'most peak memory above the whole archive'"'"'s: %s KB  (target below 16384)\n' "$worst_kb"
printf 'ratio worst damaged/whole %s  (target <= 2.0: refused at once, without reading or allocating the\n' "$worst"
echo "  claim; the faults this guards against took 100 to 1000 times longer)"
