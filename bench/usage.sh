# Sourced by every benchmark before it builds anything, with the benchmark's
# arguments: "--help" (or "-h") prints the benchmark's opening comment (what
# it measures, its arguments, what it builds and where it works) and ends it.
case "${1:-}" in
  -h | --help)
    awk 'NR > 1 && !/^#/ { exit } NR > 1 { sub(/^# ?/, ""); print }' "$0"
    exit 0
    ;;
esac
