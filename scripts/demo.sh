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
WORK="$BUILD/demo"
SITE="VelmoraDemo"
export LAUNCHER_WINEPREFIX="$WORK/wineprefix"
source "$ROOT/scripts/demo/common.sh"

step() { printf '\n== %s\n' "$*"; }

step "Setup and build"
"$ROOT/scripts/setup.sh"
mkdir -p "$WORK"
if ! "$ROOT/scripts/build.sh" >"$WORK/build.log" 2>&1; then
  tail -n 40 "$WORK/build.log" >&2
  fail "build failed (full output: $WORK/build.log)"
fi
require_build_outputs
echo "Built: $BUILD/src/Launcher.dll, $BUILD/tools/host/VelmoraLauncherApp.exe, $SAMPLE/SampleApp.zip"

step "Server tree (product 1.0.1) served on 127.0.0.1"
rm -rf "$SERVER_ROOT" "$WORK"/host-*.log
make_tree 1.0.1
start_server
trap stop_server EXIT
echo "Server URL: http://127.0.0.1:$PORT/$LAUNCHER_PATH (folder $SERVER_ROOT/$LAUNCHER_PATH)"
(cd "$SERVER_ROOT/$LAUNCHER_PATH" && find . -type f | sort | sed 's|^\./|  |')
make_run_folder
echo "Run folder: $RUN (VelmoraLauncherApp.exe, Launcher.dll, Config.ini)"
start_wine
# The sample product's registrations and desktop shortcut, so that run 1 makes them anew.
for key in '.velmsample' 'velmsample' 'VelmoraSample.Document'; do
  "$BUILD/wine-run.sh" reg delete "HKCU\\Software\\Classes\\$key" /f >/dev/null 2>&1 || true
done
rm -f "$PREFIX"/drive_c/users/*/Desktop/"Velmora Sample Product.lnk"
registered() {  # registered KEY VALUE-TEXT: the default value of HKCU\Software\Classes\KEY holds the text
  "$BUILD/wine-run.sh" reg query "HKCU\\Software\\Classes\\$1" /ve 2>/dev/null | tr -d '\r' | grep -qF "$2"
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
  local total; total=$(wc -l <"$WORK/requests.log")
  echo "Requests the server saw:"
  if [ "$total" -gt "$REQUESTS_SEEN" ]; then
    tail -n +"$((REQUESTS_SEEN + 1))" "$WORK/requests.log" | awk '{ print "  " $1 " " $2 }'
  else
    echo "  (none)"
  fi
  REQUESTS_SEEN=$total
}

LOG_PATH=""
run_host() {  # run_host NAME: runs the host once and shows what it did
  local log="$WORK/host-$1.log"
  run_host_once "$log"
  echo "Host lines:"
  show_host_lines "$log"
  echo "Host exit code: $HOST_RC"
  show_requests
  local win
  win=$(sed -n 's/^Host: GetLogFileName -> "\(.*\)"\r\?$/\1/p' "$log" | tail -n 1)
  if [ -n "$win" ]; then
    LOG_PATH="$PREFIX/drive_c/$(printf '%s' "${win#?:\\\\}" | sed 's/\\\\/\//g')"
    echo "Library log: $LOG_PATH"
    if [ "$HOST_RC" -ne 0 ] && [ -f "$LOG_PATH" ]; then
      echo "Its last lines:"
      grep -v '^\**\s*$' "$LOG_PATH" | tail -n 15 | tr -d '\r' | sed 's/^/  /'
    fi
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
check ".velmsample documents registered" registered .velmsample VelmoraSample.Document
check "the velmsample: protocol registered" registered 'velmsample\\shell\\open\\command' VelmoraLauncherApp.exe
check "desktop shortcut created" compgen -G "$PREFIX/drive_c/users/*/Desktop/Velmora Sample Product.lnk"
check "CheckLauncherUpdate answered the downloaded library zip" \
  grep -q '^Host: CheckLauncherUpdate -> ".*\\\\Downloads\\\\Launcher\.zip"' "$WORK/host-first.log"
check "Downloads\\Launcher.zip equals the served one" \
  cmp -s "$PRODUCT/Downloads/Launcher.zip" "$SERVER_ROOT/$LAUNCHER_PATH/autoUpdate/Launcher.zip"
check "Settings_Launcher.ini records the library version 3.2" \
  test "$(ini_value "$PRODUCT/Launcher/Settings_Launcher.ini" AppLauncherMinorVersion)" = 2
check "the host staged the library update for its next start" \
  grep -q '^Host: library update staged' "$WORK/host-first.log"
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
check "the host installed the library update before loading it" \
  grep -q '^Host: library update installed' "$WORK/host-update.log"
check "CheckLauncherUpdate found the library up to date" grep -q '^Host: CheckLauncherUpdate -> ""' "$WORK/host-update.log"
check "the host showed download progress" grep -q '^ShowProgress(1)' "$WORK/host-update.log"
check "progress was reported" grep -q '^SetProgress(' "$WORK/host-update.log"
check "installed version.txt is 1.0.2" grep -q '^1\.0\.2' "$APP/version.txt"
check "Settings_$PRODUCT_CODE.ini records BuildNo 2" test "$(ini_value "$PRODUCT/Launcher/Settings_$PRODUCT_CODE.ini" BuildNo)" = 2
check "the sample product started again" wait_for_start "$APP/SampleApp.received.txt" "$STARTS"
echo "  product received: $(tail -n 1 "$APP/SampleApp.received.txt" | tr -d '\r')"

step "Done"
close_product
echo "Library log: ${LOG_PATH:-(not reported)}"
echo "Host lines: $WORK/host-first.log, $WORK/host-update.log; server requests: $WORK/requests.log"
