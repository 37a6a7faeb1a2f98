#!/usr/bin/env bash
# The main job: installs what is missing, builds, and runs what exists so far
# under Wine, printing what it did.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
"$ROOT/scripts/setup.sh"
"$ROOT/scripts/build.sh" >/dev/null
echo "Built: $BUILD/src/Launcher.dll"
i686-w64-mingw32-objdump -p "$BUILD/src/Launcher.dll" | grep 'DLL Name' | sed 's/^\s*/  imports /'
