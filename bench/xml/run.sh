#!/usr/bin/env bash
# Benchmark of a 20 MB XML document, each figure beside xmllint on the same
# file in the same run (best of RUNS each, default 3):
# - loading: TXmlDoc.LoadFromFile timed inside a small program against the
#   xml and rtl libraries, beside `xmllint --noout`, and that process's peak
#   working set against the file's size;
# - loading and saving together: the whole `xmltool resave IN OUT` process
#   beside the whole `xmllint --output OUT IN` process (the resaved files must
#   read alike), once over an OUT left by the run before and once to an OUT
#   removed before each run (a new file, for both programs), and the same
#   load and save timed inside the program.
#
# usage: bench/xml/run.sh [runs]     (default 3)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR) and works in build/bench/xml/, where the document is
# made once and kept. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
RUNS="${1:-3}"
WORK="$BUILD/bench/xml"
mkdir -p "$WORK"
"$ROOT/scripts/build.sh" >/dev/null
source "$ROOT/bench/common.sh"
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
win() { echo "Z:$(echo "$1" | tr / '\\')"; }
OURS_OUT="$WORK/resaved-ours.xml"
LINT_OUT="$WORK/resaved-xmllint.xml"
bench_start_wine

for _ in $(seq "$RUNS"); do elapsed_ms xmllint --noout "$FILE"; done >"$WORK/lint-load.ms"
# The two programs take turns, run by run, so that a change in the machine's
# pace between runs touches both alike; to a new file, each program's output
# is removed before its run.
rm -f "$WORK"/lint-resave.ms "$WORK"/tool-resave.ms "$WORK"/lint-new.ms "$WORK"/tool-new.ms
resave() { "$BUILD/wine-run.sh" "$BUILD/tools/xmltool/xmltool.exe" resave "$(win "$FILE")" "$(win "$OURS_OUT")"; }
for _ in $(seq "$RUNS"); do
  elapsed_ms xmllint --output "$LINT_OUT" "$FILE" >>"$WORK/lint-resave.ms"
  elapsed_ms resave >>"$WORK/tool-resave.ms"
  rm -f "$LINT_OUT"
  elapsed_ms xmllint --output "$LINT_OUT" "$FILE" >>"$WORK/lint-new.ms"
  rm -f "$OURS_OUT"
  elapsed_ms resave >>"$WORK/tool-new.ms"
done
read -r load_ms load_kb < <("$BUILD/wine-run.sh" "$WORK/xml_bench.exe" "$(win "$FILE")" "$RUNS" | tr -d '\r')
read -r resave_ms _ < <("$BUILD/wine-run.sh" "$WORK/xml_bench.exe" "$(win "$FILE")" "$RUNS" "$(win "$OURS_OUT")" |
  tr -d '\r')
lint_load=$(best <"$WORK/lint-load.ms")
lint_resave=$(best <"$WORK/lint-resave.ms")
tool_resave=$(best <"$WORK/tool-resave.ms")
lint_new=$(best <"$WORK/lint-new.ms")
tool_new=$(best <"$WORK/tool-new.ms")
size_kb=$(( $(stat -c %s "$FILE") / 1024 ))

# Both resaved files hold the same document (text between elements that is
# only whitespace aside: the writer lays elements out by its own layout).
if [ "$(xmllint --noblanks --c14n "$OURS_OUT" | md5sum)" = "$(xmllint --noblanks --c14n "$LINT_OUT" | md5sum)" ]; then
  echo "resaved documents: same canonical form"
else
  echo "resaved documents: DIFFER"
fi
echo "file: ${size_kb} KiB"
echo "xmllint --noout: ${lint_load} ms; TXmlDoc.LoadFromFile: ${load_ms} ms (peak working set of the process ${load_kb} KiB)"
echo "xmllint --output: ${lint_resave} ms; xmltool resave: ${tool_resave} ms (load and save inside the program: ${resave_ms} ms)"
echo "to a new file: xmllint --output: ${lint_new} ms; xmltool resave: ${tool_new} ms"
awk -v a="$load_ms" -v b="$lint_load" -v m="$load_kb" -v f="$size_kb" \
  'BEGIN { printf "load ratio: %.2f (target <= 1.0); peak working set: %.2f x the file (target <= 2.5)\n", a / b, m / f }'
awk -v a="$tool_resave" -v b="$lint_resave" -v c="$tool_new" -v d="$lint_new" \
  'BEGIN { printf "load and save ratio (xmltool resave / xmllint --output): %.2f, to a new file %.2f (target <= 0.7)\n", a / b, c / d }'
