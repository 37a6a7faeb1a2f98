#!/usr/bin/env bash
# Benchmark: extracting an AES-256 archive (50 MB of incompressible data and
# 20 MB of text) with ziptool beside `7z x` on the same archive in the same
# run. ziptool's figure has its start-up and archive opening (a `list` run of
# the same archive) taken off, so both figures are decryption, inflation and
# writing. Builds the project first (scripts/build.sh).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
WORK="$BUILD/bench/crypt"
mkdir -p "$WORK"
"$ROOT/scripts/build.sh" >/dev/null
ARCHIVE="$WORK/aes256.zip"
if [ ! -f "$ARCHIVE" ]; then
  head -c 50000000 /dev/urandom >"$WORK/noise.bin"
  /usr/bin/python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    for i in range(400000):
        f.write('line %d of a text that deflates well enough\n' % i)
" "$WORK/text.txt"
  (cd "$WORK" && 7z a -tzip -bd -mem=AES256 -psecret aes256.zip noise.bin text.txt >/dev/null)
  rm -f "$WORK/noise.bin" "$WORK/text.txt"
fi
WIN_ARCHIVE="Z:$(echo "$ARCHIVE" | tr / '\\')"
WIN_OUT="Z:$(echo "$WORK/out" | tr / '\\')"
best() {  # best wall time in ms of three runs of "$@"
  local b=999999 s e ms
  for _ in 1 2 3; do
    rm -rf "$WORK/out"
    s=$(date +%s%N); "$@" >/dev/null; e=$(date +%s%N)
    ms=$(( (e - s) / 1000000 )); [ "$ms" -lt "$b" ] && b=$ms
  done
  echo "$b"
}
ref=$(best 7z x -y -bd -psecret -o"$WORK/out" "$ARCHIVE")
startup=$(best "$BUILD/wine-run.sh" "$BUILD/tools/ziptool/ziptool.exe" list "$WIN_ARCHIVE")
extract=$(best "$BUILD/wine-run.sh" "$BUILD/tools/ziptool/ziptool.exe" extract "$WIN_ARCHIVE" "$WIN_OUT" secret)
ours=$(( extract - startup ))
echo "archive: $(( $(stat -c %s "$ARCHIVE") / 1024 )) KiB"
echo "7z x: ${ref} ms"
echo "ziptool extract: ${extract} ms, of which start-up and opening ${startup} ms"
awk -v a="$ours" -v b="$ref" 'BEGIN { printf "ratio (without start-up): %.2f\n", a / b }'
