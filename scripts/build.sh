#!/usr/bin/env bash
# Configures (once) and builds everything into build/ (or $LAUNCHER_BUILD_DIR).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
if [ ! -f "$BUILD/CMakeCache.txt" ]; then
  cmake -S "$ROOT" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$ROOT/cmake/toolchain-mingw32.cmake" \
    -DLAUNCHER_DEPS_DIR="${LAUNCHER_DEPS_DIR:-$ROOT/.deps}" >/dev/null
fi
cmake --build "$BUILD" -j"$(nproc)"
