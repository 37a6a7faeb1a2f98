#!/usr/bin/env bash
# Applies .clang-format to the C and C++ sources that git tracks.
#   scripts/format.sh                  every source below src/, tests/, tools/, bench/ and include/
#   scripts/format.sh PATH...          the sources below the given folders (or the given files)
#   scripts/format.sh --check [PATH...]  lists the sources that are not formatted; exit 1 if any
# The formatter is $CLANG_FORMAT, else clang-format (Debian: apt-get install clang-format).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$ROOT"
CLANG_FORMAT="${CLANG_FORMAT:-clang-format}"
command -v "$CLANG_FORMAT" >/dev/null || { echo "format: $CLANG_FORMAT not found" >&2; exit 2; }

check=0
if [ "${1:-}" = "--check" ]; then
  check=1
  shift
fi
[ "$#" -gt 0 ] || set -- src tests tools bench include

mapfile -t files < <(git ls-files -- "$@" | grep -E '\.(c|cc|cpp|h|hpp)$' || true)
[ "${#files[@]}" -gt 0 ] || exit 0
if [ "$check" = 1 ]; then
  status=0
  for f in "${files[@]}"; do
    if ! "$CLANG_FORMAT" --style=file "$f" | cmp -s - "$f"; then
      echo "$f"
      status=1
    fi
  done
  exit "$status"
fi
"$CLANG_FORMAT" --style=file -i "${files[@]}"
