#!/usr/bin/env bash
# Extraction benchmark: a ~200 MB archive of mixed files (text and already
# compressed data) extracted by our archiver (under Wine) and by Info-ZIP
# unzip (native) in the same run, and zlib's inflate of the same entries
# alone as the floor. Prints the times and the ratios; the last line is the
# ratio to unzip with its target.
#
# usage: bench/zip/run.sh [WORKDIR]     (default /tmp/zipbench; the data set is kept)
# Builds the tree first (scripts/build.sh: build/ of this checkout, or
# LAUNCHER_BUILD_DIR). ROUNDS (default 3) sets the runs. --help prints this.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)"
source "$ROOT/bench/usage.sh"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
WORK="${1:-/tmp/zipbench}"
ROUNDS="${ROUNDS:-3}"
mkdir -p "$WORK"

"$ROOT/scripts/build.sh" >/dev/null

if [ ! -f "$WORK/mixed.zip" ]; then
  echo "making the data set in $WORK ..."
  /usr/bin/python3 - "$WORK/data" <<'PY'
import os, random, sys, gzip
root = sys.argv[1]
rnd = random.Random(7)
words = [''.join(rnd.choice('abcdefghijklmnopqrstuvwxyz') for _ in range(rnd.randint(2, 10))) for _ in range(5000)]
total = 0
for d in range(20):
    folder = os.path.join(root, "dir%02d" % d)
    os.makedirs(folder, exist_ok=True)
    for f in range(40):
        kind = (d * 40 + f) % 4
        size = rnd.randint(50_000, 450_000)
        path = os.path.join(folder, "file%03d" % f)
        if kind < 2:   # text
            lines, n = [], 0
            while n < size:
                line = ' '.join(rnd.choice(words) for _ in range(12)) + '\n'
                lines.append(line); n += len(line)
            data = ''.join(lines).encode()
            path += ".txt"
        elif kind == 2:  # already compressed
            data = gzip.compress(os.urandom(size), 1)
            path += ".gz"
        else:            # random binary
            data = os.urandom(size)
            path += ".bin"
        open(path, "wb").write(data)
        total += len(data)
print("data set bytes:", total)
PY
  (cd "$WORK/data" && zip -qr "$WORK/mixed.zip" .)
fi
ls -l "$WORK/mixed.zip" | awk '{print "archive bytes:", $5}'

best_unzip=""
for _ in $(seq "$ROUNDS"); do
  rm -rf "$WORK/unzip-out"; mkdir -p "$WORK/unzip-out"
  start=$(date +%s.%N)
  unzip -qo "$WORK/mixed.zip" -d "$WORK/unzip-out"
  end=$(date +%s.%N)
  t=$(awk -v s="$start" -v e="$end" 'BEGIN { print (e - s) * 1000 }')
  if [ -z "$best_unzip" ] || awk -v t="$t" -v b="$best_unzip" 'BEGIN { exit !(t < b) }'; then best_unzip=$t; fi
done

out=$("$BUILD/wine-run.sh" "$BUILD/bench/zip/zipbench.exe" "Z:${WORK//\//\\}\\mixed.zip" \
      "Z:${WORK//\//\\}\\ours-out" "$ROUNDS" | tr -d '\r')
echo "$out"
ours=$(echo "$out" | awk '/^extract_ms/ {print $2}')
floor=$(echo "$out" | awk '/^inflate_ms/ {print $2}')
test=$(echo "$out" | awk '/^test_ms/ {print $2}')
diff -r "$WORK/unzip-out" "$WORK/ours-out" >/dev/null && echo "trees: identical" || echo "trees: DIFFER"
printf 'unzip_ms %.1f\n' "$best_unzip"
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", a / b }'; }
printf 'ratio ours/inflate %s  (target <= 1.3; extraction writes every file, inflate alone writes none)\n' \
  "$(ratio "$ours" "$floor")"
printf 'ratio decode/inflate %s  (our decoding with checks, nothing written)\n' "$(ratio "$test" "$floor")"
printf 'ratio unzip/inflate %s  (the same floor for the native tool)\n' "$(ratio "$best_unzip" "$floor")"
printf 'ratio ours/unzip   %s  (target <= 0.9, one thread each)\n' "$(ratio "$ours" "$best_unzip")"
