#!/usr/bin/env bash
# The test command: installs what is missing, builds, and runs every test
# through ctest under Wine with one Xvfb display. Exits non-zero on failure.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh"
source "$ROOT/scripts/xvfb.sh"
launcher_start_display
export WINEPREFIX_TO_STOP="$BUILD/wineprefix"
"$ROOT/scripts/wine-prefix.sh" "$BUILD/wineprefix"
cd "$BUILD"
ctest --output-on-failure -j"${LAUNCHER_TEST_JOBS:-4}" "$@"
