#!/usr/bin/env bash
# Benchmark: loading a 20 MB XML document beside `xmllint --noout` on the same
# file in the same run (best of three each), and the peak working set of the
# loading process against the file's size. Builds the project first
# (scripts/build.sh), then a small load-only program against the xml and rtl
# libraries.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
WORK="$BUILD/bench/xml"
mkdir -p "$WORK"
"$ROOT/scripts/build.sh" >/dev/null
i686-w64-mingw32-g++-posix -O2 -std=c++20 -I"$ROOT/src" "$ROOT/bench/xml/xml_bench.cpp" \
  "$BUILD/src/libxml.a" "$BUILD/src/librtl.a" -static -static-libgcc -static-libstdc++ -o "$WORK/xml_bench.exe"
FILE="$WORK/big.xml"
if [ ! -f "$FILE" ]; then
  /usr/bin/python3 - "$FILE" <<'PY'
import sys
with open(sys.argv[1], "w", encoding="utf-8") as f:
    f.write('<?xml version="1.0" encoding="UTF-8"?>\n<Root>\n')
    i = size = 0
    while size < 20 * 1024 * 1024:
        s = ('  <Item id="%d" name="item &amp; %d" kind=\'k%d\'>\n'
             '    <Text>Some text with caf\u00e9 &lt;%d&gt; and more words here</Text>\n'
             '    <Empty/>\n  </Item>\n') % (i, i, i % 7, i)
        f.write(s)
        size += len(s.encode())
        i += 1
    f.write('</Root>\n')
PY
fi
ref_best=999999
for _ in 1 2 3; do
  s=$(date +%s%N); xmllint --noout "$FILE"; e=$(date +%s%N)
  ms=$(( (e - s) / 1000000 )); [ "$ms" -lt "$ref_best" ] && ref_best=$ms
done
read -r ours_ms ours_kb < <("$BUILD/wine-run.sh" "$WORK/xml_bench.exe" "$(winepath -w "$FILE" 2>/dev/null || echo "$FILE")" 3)
size_kb=$(( $(stat -c %s "$FILE") / 1024 ))
echo "file: ${size_kb} KiB"
echo "xmllint --noout: ${ref_best} ms"
echo "TXmlDoc.LoadFromFile: ${ours_ms} ms (peak working set of the process ${ours_kb} KiB)"
awk -v a="$ours_ms" -v b="$ref_best" -v m="$ours_kb" -v f="$size_kb" \
  'BEGIN { printf "ratio: %.2f (target <= 1.0); peak working set: %.2f x the file (target <= 2.5)\n", a / b, m / f }'
