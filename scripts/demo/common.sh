# Sourced by scripts/demo.sh and bench/launch/run.sh: the sample server tree
# on a loopback web server, a run folder with the sample host, and the sample
# product inside a Wine prefix of its own.
# The caller sets ROOT, BUILD, WORK (its folder under build/), SITE (the
# product's RootFolder) and exports LAUNCHER_WINEPREFIX.
SAMPLE="$BUILD/tools/sampleapp"
LAUNCHER_PATH="velmoraappdownloads"     # the library lower-cases the server URL
PRODUCT_CODE="VelmoraSample"
SERVER_ROOT="$WORK/server"
RUN="$WORK/run"
PREFIX="$LAUNCHER_WINEPREFIX"
SERVER_PID=""

fail() { printf '\nFAILED: %s\n' "$*" >&2; exit 1; }
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

require_build_outputs() {
  local f
  for f in "$BUILD/src/Launcher.dll" "$BUILD/tools/host/VelmoraLauncherApp.exe" "$SAMPLE/SampleApp.zip" "$@"; do
    [ -f "$f" ] || fail "missing build output $f"
  done
}

make_tree() {  # make_tree VERSION [generator options]
  local version="$1"; shift
  /usr/bin/python3 "$ROOT/scripts/demo/make-server-tree.py" --out "$SERVER_ROOT/$LAUNCHER_PATH" \
    --sample-zip "$SAMPLE/SampleApp.zip" --library "$BUILD/src/Launcher.dll" \
    --product-code "$PRODUCT_CODE" --version "$version" "$@"
}

# Starts tests/servers/httpserver.py over SERVER_ROOT on an ephemeral port;
# sets PORT. Requests go to WORK/requests.log.
start_server() {
  rm -f "$WORK/server.port" "$WORK/server.stop" "$WORK/requests.log"
  touch "$WORK/requests.log"
  /usr/bin/python3 "$ROOT/tests/servers/httpserver.py" --root "$SERVER_ROOT" --port-file "$WORK/server.port" \
    --log "$WORK/requests.log" --stop-file "$WORK/server.stop" --max-lifetime 1800 >/dev/null &
  SERVER_PID=$!
  local i
  for i in $(seq 100); do [ -s "$WORK/server.port" ] && break; sleep 0.1; done
  [ -s "$WORK/server.port" ] || fail "the web server did not start"
  PORT="$(cat "$WORK/server.port")"
}

stop_server() {
  if [ -n "$SERVER_PID" ]; then
    touch "$WORK/server.stop"
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
    SERVER_PID=""
  fi
}

# The run folder: the host, the library and a Config.ini naming the server.
make_run_folder() {
  rm -rf "$RUN"
  mkdir -p "$RUN"
  cp "$BUILD/tools/host/VelmoraLauncherApp.exe" "$BUILD/src/Launcher.dll" "$RUN/"
  printf '%s\r\n' "[Configuration]" "BaseProtocol=http" "ProductCode=$PRODUCT_CODE" \
    "ProductName=Velmora Sample Product" "Pathname=" "CreateAppShortcut=1" "ShortcutName=Velmora Sample Product" \
    "SupportMail=support@velmora.example" "RootFolder=$SITE" "BasePort=$PORT" "BaseWebSiteName=127.0.0.1" \
    "BaseLauncherPath=velmoraAppDownloads" "FullyQualifiedUrl=" "CloudMode=0" >"$RUN/Config.ini"
}

# Xvfb, the prefix (made once), no sample product running, and a clean
# product folder, so that the next run of the host is a first install. Stops
# the server, the display and the prefix's processes on exit.
start_wine() {
  source "$ROOT/scripts/xvfb.sh"
  launcher_start_display
  trap 'stop_server; launcher_stop_display' EXIT
  export WINEPREFIX_TO_STOP="$PREFIX"
  "$ROOT/scripts/wine-prefix.sh" "$PREFIX"
  close_product   # one left behind by an interrupted run would be taken for a running instance
  rm -rf "$PREFIX"/drive_c/users/*/AppData/Roaming/"Velmora Web Apps/$SITE"
}

product_folder() {
  find "$PREFIX/drive_c/users" -maxdepth 6 -type d -path "*/Velmora Web Apps/$SITE/$PRODUCT_CODE" 2>/dev/null |
    head -n 1
}

# Runs the host once without window (it answers yes to update questions);
# its lines go to the file LOG; sets HOST_RC.
run_host_once() {  # run_host_once LOG
  rm -f "$1"
  set +e
  VELMORA_HOST_OPTIONS="hidden confirm=yes" VELMORA_HOST_LOG="$(winpath "$1")" \
    timeout 300 "$BUILD/wine-run.sh" "$(winpath "$RUN/VelmoraLauncherApp.exe")" >/dev/null 2>&1
  HOST_RC=$?
  set -e
  [ -f "$1" ] || fail "the host wrote no lines (exit code $HOST_RC)"
}

# Closes the sample product (WM_CLOSE to its windows) and waits until it is gone.
close_product() {
  local i
  for i in $(seq 50); do
    "$BUILD/wine-run.sh" taskkill /IM SampleApp.exe >/dev/null 2>&1 || return 0
    sleep 0.2
  done
  fail "the sample product did not close"
}
