# Sourced by the benchmarks that time Windows programs (after ROOT and BUILD
# are set): one Xvfb and one wineserver kept running for the whole benchmark,
# so that a timed run pays for its program's start but not for Wine's; and
# the best and the median of repeated timings.
source "$ROOT/scripts/xvfb.sh"

bench_start_wine() {
  launcher_start_display
  export WINEPREFIX_TO_STOP="$BUILD/wineprefix"
  "$ROOT/scripts/wine-prefix.sh" "$WINEPREFIX_TO_STOP"
  WINEPREFIX="$WINEPREFIX_TO_STOP" wineserver -p
  # Wine's own services start with its first program; this one is not timed.
  "$BUILD/wine-run.sh" cmd /c exit >/dev/null 2>&1 || true
}

# Wall time of "$@" in milliseconds; its output is dropped.
elapsed_ms() {
  local s e
  s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
  echo $(( (e - s) / 1000000 ))
}

# Smallest of the numbers on standard input, one a line: other work on the
# machine only ever adds to a run's time.
best() {
  sort -n | head -n 1
}

# Median of the numbers on standard input, one a line.
median() {
  sort -n | awk '{ v[NR] = $1 } END { if (NR % 2) print v[(NR + 1) / 2]; else printf "%.0f\n", (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}
