#!/usr/bin/env bash
# Download throughput of the transfer component beside curl: a 200 MB file
# from the loopback test server, best of five runs each, printed as seconds
# and as the component's share of curl's throughput (the target is >= 0.90).
#
# usage: bench/webtransfer/run.sh
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in a temporary folder, removed at the end.
# --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/build.sh" >/dev/null
source "$ROOT/scripts/xvfb.sh"
launcher_start_display
export WINEPREFIX_TO_STOP="$BUILD/wineprefix"
WORK="$(mktemp -d)"
cleanup() { touch "$WORK/stop"; sleep 0.2; rm -rf "$WORK"; launcher_stop_display; }
trap cleanup EXIT
mkdir -p "$WORK/served" "$WORK/out"
head -c 200000000 /dev/urandom >"$WORK/served/big.bin"
/usr/bin/python3 "$ROOT/tests/servers/httpserver.py" --root "$WORK/served" --port-file "$WORK/port" \
  --stop-file "$WORK/stop" >/dev/null &
for _ in $(seq 100); do [ -f "$WORK/port" ] && break; sleep 0.05; done
URL="http://127.0.0.1:$(cat "$WORK/port")/big.bin"

best_curl=1000
for _ in 1 2 3 4 5; do
  start=$(date +%s.%N)
  curl -s -o "$WORK/curl.bin" "$URL"
  t=$(echo "$(date +%s.%N) - $start" | bc -l)
  best_curl=$(echo "if ($t < $best_curl) $t else $best_curl" | bc -l)
done
ours=$("$BUILD/wine-run.sh" "$BUILD/bench/webtransfer/bench_download.exe" "$URL" "Z:${WORK//\//\\}\\out" 5 2>/dev/null | tr -d "\r" | tail -n 1)
cmp -s "$WORK/served/big.bin" "$WORK/out/big.bin" || { echo "downloaded file differs"; exit 1; }
printf 'curl:        %.3f s\n' "$best_curl"
printf 'TWebTransfer: %.3f s\n' "$ours"
printf 'throughput ratio (curl time / ours): %.2f (target: at least 0.90)\n' "$(echo "$best_curl / $ours" | bc -l)"
