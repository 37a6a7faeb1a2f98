#!/usr/bin/env bash
# Crash reporter loading benchmark: a settings resource of 1,000,000
# properties loaded into records and every name looked up, and a map text of
# 60,000 units read into the debug-information tables and the unit of every
# routine found (once with units at addresses of their own, once with every
# segment and every routine at one shared address), each beside its floor
# (reading the same input alone). The last three lines are the figures with
# their targets.
#
# usage: bench/crashreport/run.sh [properties] [units]     (defaults 1000000 60000)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and runs its programs under Wine. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
PROPERTIES="${1:-1000000}"
UNITS="${2:-60000}"
source "$ROOT/bench/common.sh"

"$ROOT/scripts/build.sh" >/dev/null
bench_start_wine

settings=$("$BUILD/wine-run.sh" "$BUILD/bench/crashreport/settingsbench.exe" "$PROPERTIES" | tr -d '\r')
map=$("$BUILD/wine-run.sh" "$BUILD/bench/crashreport/mapbench.exe" "$UNITS" | tr -d '\r')
shared=$("$BUILD/wine-run.sh" "$BUILD/bench/crashreport/mapbench.exe" "$UNITS" shared | tr -d '\r')
echo "settings: $settings"
echo "map text: $map"
echo "map text, shared addresses: $shared"
# "name=value" of a figure line.
figure() { echo "$1" | tr ' ' '\n' | sed -n "s/^$2=//p"; }
echo "settings resource of $(figure "$settings" properties) properties: loaded in $(figure "$settings" load) ms," \
  "every name looked up in $(figure "$settings" lookups) ms (target: loaded in about 1000 ms or less)"
echo "map text of $(figure "$map" units) units ($(figure "$map" bytes) bytes): read in $(figure "$map" read) ms," \
  "the unit of every routine found in $(figure "$map" lookups) ms (target: read in 2000 ms or less)"
echo "map text of $(figure "$shared" units) units at one shared address ($(figure "$shared" bytes) bytes): read in" \
  "$(figure "$shared" read) ms, the unit of every routine found in $(figure "$shared" lookups) ms" \
  "(target: read in 2000 ms or less)"
