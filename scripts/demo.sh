#!/usr/bin/env bash
# The main job, end to end: installs what is missing, builds, serves a sample
# server tree on 127.0.0.1, and runs the sample host VelmoraLauncherApp.exe with
# Launcher.dll under Wine twice:
#   1. a first install and start of the signed sample product (version 1.0.1);
#   2. after the server offers 1.0.2 and the day's check date is cleared, the
#      update: download with progress, extraction, new version recorded, the
#      product started again.
# It prints the host's lines (every call the library makes into the host
# window), the requests the server saw, and the path of the library's log.
# Exits non-zero when a step fails. Everything lives under build/demo/ (its
# own Wine prefix included); each run starts from a clean product folder.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${LAUNCHER_BUILD_DIR:-$ROOT/build}"
DEMO="$BUILD/demo"
SERVER_ROOT="$DEMO/server"
LAUNCHER_PATH="velmoraappdownloads"     # the server URL is lower-cased by the library
RUN="$DEMO/run"
PRODUCT_CODE="VelmoraSample"
SITE="VelmoraDemo"
export LAUNCHER_WINEPREFIX="$DEMO/wineprefix"
PREFIX="$LAUNCHER_WINEPREFIX"

step() { printf '\n== %s\n' "$*"; }
fail() { printf '\nDEMO FAILED: %s\n' "$*" >&2; exit 1; }
winpath() { printf 'Z:%s' "$(printf '%s' "$1" | tr / '\\')"; }

step "Setup and build"
"$ROOT/scripts/setup.sh"
mkdir -p "$DEMO"
if ! "$ROOT/scripts/build.sh" >"$DEMO/build.log" 2>&1; then
  tail -n 40 "$DEMO/build.log" >&2
  fail "build failed (full output: $DEMO/build.log)"
fi
SAMPLE="$BUILD/tools/sampleapp"
for f in "$BUILD/src/Launcher.dll" "$BUILD/tools/host/VelmoraLauncherApp.exe" "$SAMPLE/SampleApp.zip"; do
  [ -f "$f" ] || fail "missing build output $f"
done
echo "Built: $BUILD/src/Launcher.dll, $BUILD/tools/host/VelmoraLauncherApp.exe, $SAMPLE/SampleApp.zip"

# --- The server ------------------------------------------------------------------
make_tree() {  # make_tree VERSION [extra generator options]
  local version="$1"; shift
  /usr/bin/python3 "$ROOT/scripts/demo/make-server-tree.py" --out "$SERVER_ROOT/$LAUNCHER_PATH" \
    --sample-zip "$SAMPLE/SampleApp.zip" --library "$BUILD/src/Launcher.dll" \
    --product-code "$PRODUCT_CODE" --version "$version" "$@"
}

SERVER_PID=""
cleanup() {
  if [ -n "$SERVER_PID" ]; then
    touch "$DEMO/server.stop"
    kill "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  if declare -F launcher_stop_display >/dev/null; then launcher_stop_display; fi
}
trap cleanup EXIT

step "Server tree (product 1.0.1) served on 127.0.0.1"
rm -rf "$SERVER_ROOT" "$RUN" "$DEMO/server.port" "$DEMO/server.stop" "$DEMO/requests.log" "$DEMO"/host-*.log
make_tree 1.0.1
/usr/bin/python3 "$ROOT/tests/servers/httpserver.py" --root "$SERVER_ROOT" --port-file "$DEMO/server.port" \
  --log "$DEMO/requests.log" --stop-file "$DEMO/server.stop" --max-lifetime 1800 >/dev/null &
SERVER_PID=$!
for _ in $(seq 100); do [ -s "$DEMO/server.port" ] && break; sleep 0.1; done
[ -s "$DEMO/server.port" ] || fail "the web server did not start"
PORT="$(cat "$DEMO/server.port")"
touch "$DEMO/requests.log"
echo "Server URL: http://127.0.0.1:$PORT/$LAUNCHER_PATH (folder $SERVER_ROOT/$LAUNCHER_PATH)"
(cd "$SERVER_ROOT/$LAUNCHER_PATH" && find . -type f | sort | sed 's|^\./|  |')

# --- The run folder: host, library, Config.ini -----------------------------------
mkdir -p "$RUN"
cp "$BUILD/tools/host/VelmoraLauncherApp.exe" "$BUILD/src/Launcher.dll" "$RUN/"
printf '%s\r\n' "[Configuration]" "BaseProtocol=http" "ProductCode=$PRODUCT_CODE" \
  "ProductName=Velmora Sample Product" "Pathname=" "CreateAppShortcut=1" "ShortcutName=Velmora Sample Product" \
  "SupportMail=support@velmora.example" "RootFolder=$SITE" "BasePort=$PORT" "BaseWebSiteName=127.0.0.1" \
  "BaseLauncherPath=velmoraAppDownloads" "FullyQualifiedUrl=" "CloudMode=0" >"$RUN/Config.ini"
echo "Run folder: $RUN (VelmoraLauncherApp.exe, Launcher.dll, Config.ini)"

# --- Display and Wine prefix -----------------------------------------------------
source "$ROOT/scripts/xvfb.sh"
launcher_start_display
trap cleanup EXIT    # the display's own trap is part of cleanup
export WINEPREFIX_TO_STOP="$PREFIX"
"$ROOT/scripts/wine-prefix.sh" "$PREFIX"
# A clean product folder, so that the first run is a first install.
rm -rf "$PREFIX"/drive_c/users/*/AppData/Roaming/"Velmora Web Apps/$SITE"

product_folder() {
  find "$PREFIX/drive_c/users" -maxdepth 6 -type d -path "*/Velmora Web Apps/$SITE/$PRODUCT_CODE" 2>/dev/null | head -n 1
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

# Prints the host's lines; a run of progress calls is shortened to its first
# and last pairs.
show_host_lines() {
  awk '
    function flush() {
      if (n == 0) return
      if (n <= 6) { for (i = 1; i <= n; i++) print "  " buf[i] }
      else {
        print "  " buf[1]; print "  " buf[2]
        printf "  ... %d more progress calls ...\n", n - 4
        print "  " buf[n - 1]; print "  " buf[n]
      }
      n = 0
    }
    /^SetProgress(Text)?\(/ { buf[++n] = $0; next }
    { flush(); print "  " $0 }
    END { flush() }
  ' "$1" | tr -d '\r'
}

REQUESTS_SEEN=0
show_requests() {
  local total; total=$(wc -l <"$DEMO/requests.log")
  echo "Requests the server saw:"
  if [ "$total" -gt "$REQUESTS_SEEN" ]; then
    tail -n +"$((REQUESTS_SEEN + 1))" "$DEMO/requests.log" | awk '{ print "  " $1 " " $2 }'
  else
    echo "  (none)"
  fi
  REQUESTS_SEEN=$total
}

LOG_PATH=""
run_host() {  # run_host NAME: runs the host once; leaves its exit code in HOST_RC
  local log="$DEMO/host-$1.log"
  rm -f "$log"
  set +e
  VELMORA_HOST_OPTIONS="hidden confirm=yes" VELMORA_HOST_LOG="$(winpath "$log")" \
    timeout 300 "$BUILD/wine-run.sh" "$(winpath "$RUN/VelmoraLauncherApp.exe")" >/dev/null 2>&1
  HOST_RC=$?
  set -e
  [ -f "$log" ] || fail "the host wrote no lines (exit code $HOST_RC)"
  echo "Host lines:"
  show_host_lines "$log"
  echo "Host exit code: $HOST_RC"
  show_requests
  local win
  win=$(sed -n 's/^Host: GetLogFileName -> "\(.*\)"\r\?$/\1/p' "$log" | tail -n 1)
  if [ -n "$win" ]; then
    LOG_PATH="$PREFIX/drive_c/$(printf '%s' "${win#?:\\\\}" | sed 's/\\\\/\//g')"
    echo "Library log: $LOG_PATH"
  fi
}

# Waits until the product has recorded more than N starts.
wait_for_start() {  # wait_for_start FILE N
  local i
  for i in $(seq 150); do
    if [ -f "$1" ] && [ "$(grep -c . "$1")" -gt "$2" ]; then return 0; fi
    sleep 0.2
  done
  return 1
}

ini_value() {  # ini_value FILE KEY
  tr -d '\r' <"$1" | sed -n "s/^$2=//p" | head -n 1
}

check() {  # check DESCRIPTION COMMAND...
  local what="$1"; shift
  if "$@"; then echo "  ok: $what"; else fail "$what"; fi
}

# --- Run 1: first install ------------------------------------------------------
step "Run 1: first install and start of the sample product"
run_host first
[ "$HOST_RC" -eq 0 ] || fail "the first run's Launch did not answer true (host exit code $HOST_RC)"
PRODUCT="$(product_folder)"
[ -n "$PRODUCT" ] || fail "no product folder under the prefix's Velmora Web Apps/$SITE"
APP="$PRODUCT/App"
echo "Product folder: $PRODUCT"
check "App\\SampleApp.exe installed" test -f "$APP/SampleApp.exe"
check "App\\FileAssociations.xml installed" test -f "$APP/FileAssociations.xml"
check "installed version.txt is 1.0.1" grep -q '^1\.0\.1' "$APP/version.txt"
check "Settings_$PRODUCT_CODE.ini records BuildNo 1" test "$(ini_value "$PRODUCT/Launcher/Settings_$PRODUCT_CODE.ini" BuildNo)" = 1
check "App\\DefaultConnectionSettings.ini equals the served profile" \
  cmp -s "$APP/DefaultConnectionSettings.ini" "$SERVER_ROOT/$LAUNCHER_PATH/apps/DemoConnection.ini"
check "the sample product started" wait_for_start "$APP/SampleApp.received.txt" 0
echo "  product received: $(tail -n 1 "$APP/SampleApp.received.txt" | tr -d '\r')"

step "Closing the sample product"
close_product
echo "  closed"

# --- Run 2: the update -----------------------------------------------------------
step "Server offers 1.0.2; the day's check date is cleared"
make_tree 1.0.2 --confirm-before-update
printf '[UpdateDate]\r\nLastupdateDate=\r\n' >"$PRODUCT/Launcher/update.ini"
echo "  $SERVER_ROOT/$LAUNCHER_PATH/apps/SampleProduct/Install.cnf: BuildNo=$(ini_value "$SERVER_ROOT/$LAUNCHER_PATH/apps/SampleProduct/Install.cnf" BuildNo)"
echo "  $PRODUCT/Launcher/update.ini: LastupdateDate cleared"

step "Run 2: update and start again"
STARTS=$(grep -c . "$APP/SampleApp.received.txt")
run_host update
[ "$HOST_RC" -eq 0 ] || fail "the update run's Launch did not answer true (host exit code $HOST_RC)"
check "the host showed download progress" grep -q '^ShowProgress(1)' "$DEMO/host-update.log"
check "progress was reported" grep -q '^SetProgress(' "$DEMO/host-update.log"
check "installed version.txt is 1.0.2" grep -q '^1\.0\.2' "$APP/version.txt"
check "Settings_$PRODUCT_CODE.ini records BuildNo 2" test "$(ini_value "$PRODUCT/Launcher/Settings_$PRODUCT_CODE.ini" BuildNo)" = 2
check "the sample product started again" wait_for_start "$APP/SampleApp.received.txt" "$STARTS"
echo "  product received: $(tail -n 1 "$APP/SampleApp.received.txt" | tr -d '\r')"

step "Done"
close_product
echo "Library log: ${LOG_PATH:-(not reported)}"
echo "Host lines: $DEMO/host-first.log, $DEMO/host-update.log; server requests: $DEMO/requests.log"
