#!/usr/bin/env bash
# Benchmark: extracting an AES-256 archive (1,600 MB of incompressible data
# and 100 MB of text, about 1.6 GB packed) with ziptool beside `7z x` on the same
# archive in the same run; the best of repeated runs (default 5). ziptool's
# figure has its start-up and archive opening (a `list` run of the same
# archive) taken off, so both figures are decryption, inflation and writing;
# the archive is large enough that Wine's start, which varies from run to
# run, stays under a tenth of the time measured. The extracted files must be
# byte-identical to 7z's.
#
# usage: bench/crypt/run.sh [runs]     (default 5)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/crypt/, where the archive is
# made once and kept. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
RUNS="${1:-5}"
WORK="$BUILD/bench/crypt"
mkdir -p "$WORK"
"$ROOT/scripts/build.sh" >/dev/null
source "$ROOT/bench/common.sh"
ARCHIVE="$WORK/aes256-1700m.zip"
rm -f "$WORK/aes256.zip"  # the smaller archive of earlier versions
if [ ! -f "$ARCHIVE" ]; then
  head -c 1600000000 /dev/urandom >"$WORK/noise.bin"
  /usr/bin/python3 -c "
import sys
with open(sys.argv[1], 'w') as f:
    for i in range(2000000):
        f.write('line %d of a text that deflates well enough\n' % i)
" "$WORK/text.txt"
  (cd "$WORK" && 7z a -tzip -bd -mem=AES256 -psecret "$(basename "$ARCHIVE")" noise.bin text.txt >/dev/null)
  rm -f "$WORK/noise.bin" "$WORK/text.txt"
fi
WIN_ARCHIVE="Z:$(echo "$ARCHIVE" | tr / '\\')"
WIN_OUT="Z:$(echo "$WORK/out" | tr / '\\')"
ZIPTOOL=("$BUILD/wine-run.sh" "$BUILD/tools/ziptool/ziptool.exe")
bench_start_wine

: >"$WORK/ref.ms"; : >"$WORK/startup.ms"; : >"$WORK/extract.ms"
for _ in $(seq "$RUNS"); do
  rm -rf "$WORK/ref" "$WORK/out"
  elapsed_ms 7z x -y -bd -psecret -o"$WORK/ref" "$ARCHIVE" >>"$WORK/ref.ms"
  elapsed_ms "${ZIPTOOL[@]}" list "$WIN_ARCHIVE" >>"$WORK/startup.ms"
  elapsed_ms "${ZIPTOOL[@]}" extract "$WIN_ARCHIVE" "$WIN_OUT" secret >>"$WORK/extract.ms"
done
diff -r "$WORK/ref" "$WORK/out" >/dev/null || { echo "the extracted files differ from 7z's" >&2; exit 1; }
rm -rf "$WORK/ref" "$WORK/out"
ref=$(best <"$WORK/ref.ms")
startup=$(best <"$WORK/startup.ms")
extract=$(best <"$WORK/extract.ms")
echo "archive: $(( $(stat -c %s "$ARCHIVE") / 1024 )) KiB; best of $RUNS runs"
echo "7z x: ${ref} ms"
echo "ziptool extract: ${extract} ms, of which start-up and opening ${startup} ms"
awk -v s="$startup" -v e="$extract" \
  'BEGIN { printf "start-up and opening: %.1f%% of the time measured (%s a tenth)\n", 100 * s / e, (10 * s < e) ? "under" : "NOT under" }'
awk -v a="$(( extract - startup ))" -v b="$ref" \
  'BEGIN { printf "ratio (without start-up): %.2f (target <= 1.5)\n", a / b }'
