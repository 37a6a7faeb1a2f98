#!/usr/bin/env bash
# Creates and configures a Wine prefix for tests (once; a lock guards
# concurrent first uses).
set -e
PREFIX="$1"
mkdir -p "$PREFIX"
exec 9>"$PREFIX.lock"
flock 9
if [ -f "$PREFIX/.launcher-ready" ]; then exit 0; fi
export WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEARCH=win32
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY
wineboot -i >/dev/null 2>&1 || true
wine reg add 'HKCU\Software\Wine\WineDbg' /v ShowCrashDialog /t REG_DWORD /d 0 /f >/dev/null 2>&1 || true
# No window manager runs under Xvfb: unmanaged windows spare the driver its
# one-second wait for the manager on every show and hide of a dialog.
wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f >/dev/null 2>&1 || true
wineserver -w || true
# A prefix that is not 32-bit (made earlier for 64-bit programs) is not
# ready. (The registry files are written once the wineserver has ended.)
if ! head -n 5 "$PREFIX/system.reg" 2>/dev/null | grep -q '^#arch=win32'; then
  echo "wine-prefix.sh: $PREFIX is no 32-bit Wine prefix." >&2
  exit 2
fi
touch "$PREFIX/.launcher-ready"
