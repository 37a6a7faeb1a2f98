#!/usr/bin/env bash
# Benchmark: Launch of the sample product when it is up to date and the day's
# update check is done (no network), beside starting the product directly
# through the shell in the same run; medians of repeated runs. The product is
# installed once over a loopback web server by the sample host; the measured
# launches must not ask the server for anything.
#
# usage: bench/launch/run.sh [runs]     (default 15)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/launch/ with a Wine prefix of
# its own. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
WORK="$BUILD/bench/launch"
SITE="VelmoraBench"
export LAUNCHER_WINEPREFIX="$WORK/wineprefix"
source "$ROOT/scripts/demo/common.sh"
RUNS="${1:-15}"

mkdir -p "$WORK"
"$ROOT/scripts/build.sh" >/dev/null
require_build_outputs "$WORK/launchbench.exe"
rm -rf "$SERVER_ROOT"
make_tree 1.0.1
start_server
trap stop_server EXIT
make_run_folder
start_wine

# The day's launch: installs the product and stamps today's check date.
run_host_once "$WORK/host-prepare.log"
[ "$HOST_RC" -eq 0 ] || { cat "$WORK/host-prepare.log" >&2; fail "the preparing launch failed"; }
close_product
REQUESTS_BEFORE=$(wc -l <"$WORK/requests.log")
PRODUCT="$(product_folder)"
[ -n "$PRODUCT" ] || fail "no product folder under the prefix"
EXE='C:\'"$(printf '%s' "${PRODUCT#"$PREFIX"/drive_c/}" | tr / '\\')"'\App\SampleApp.exe'

measure() {
  # Wine notes on every shell start that it cannot read the Z: volume's label.
  "$BUILD/wine-run.sh" "$WORK/launchbench.exe" "$(winpath "$RUN")" "$EXE" "$RUNS" \
    2> >(grep -v 'FS volume label and serial are not available' >&2)
}
echo "product: $EXE"
echo "-- with the desktop shortcut (CreateAppShortcut=1, as the demo's Config.ini)"
measure
echo "-- without the desktop shortcut (CreateAppShortcut=0)"
sed -i 's/^CreateAppShortcut=1/CreateAppShortcut=0/' "$RUN/Config.ini"
measure
REQUESTS=$(( $(wc -l <"$WORK/requests.log") - REQUESTS_BEFORE ))
echo "server requests during the measured runs: $REQUESTS"
[ "$REQUESTS" -eq 0 ] || fail "the measured launches used the network"
