# Sourced by the run scripts: starts one Xvfb on a free display for this run
# and stops it (and the run's wineserver) on exit.
launcher_start_display() {
  local fifo; fifo="$(mktemp -u)"; mkfifo "$fifo"
  Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$fifo" >/dev/null 2>&1 &
  LAUNCHER_XVFB_PID=$!
  local n; read -r n <"$fifo"; rm -f "$fifo"
  export DISPLAY=":$n"
  trap launcher_stop_display EXIT
}
launcher_stop_display() {
  if [ -n "${WINEPREFIX_TO_STOP:-}" ]; then WINEPREFIX="$WINEPREFIX_TO_STOP" wineserver -k 2>/dev/null || true; fi
  [ -n "${LAUNCHER_XVFB_PID:-}" ] && kill "$LAUNCHER_XVFB_PID" 2>/dev/null || true
}
