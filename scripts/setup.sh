#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian (bookworm)
# machine, as root. Idempotent: a second run installs and rebuilds nothing.
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
DEPS="${LAUNCHER_DEPS_DIR:-$ROOT/.deps}"

log() { echo "[setup] $*"; }

PACKAGES=(
  cmake make ninja-build python3 git ca-certificates
  g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix mingw-w64-tools
  libz-mingw-w64-dev googletest
  wine wine32:i386 wine64 xvfb xauth
  libxrender1:i386 libxi6:i386 libxrandr2:i386 libxcursor1:i386
  libxinerama1:i386 libxcomposite1:i386 libfreetype6:i386 libfontconfig1:i386
  fonts-wine osslsigncode zip unzip p7zip-full libarchive-tools python3-pyftpdlib libxml2-utils
  python3-aiosmtpd python3-dnslib
  x11-apps xdotool
  dpkg-dev locales llvm
)

have_all_packages() {
  local p
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || return 1
  done
}

mkdir -p "$DEPS"
if ! have_all_packages; then
  log "installing Debian packages"
  export DEBIAN_FRONTEND=noninteractive
  dpkg --print-foreign-architectures | grep -qx i386 || dpkg --add-architecture i386
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${PACKAGES[@]}" >/dev/null
else
  log "Debian packages present"
fi

# The tests under a German user locale run Wine with LANG=de_DE.UTF-8; the
# Unix side of Wine (and the shell) needs that locale to exist.
if ! locale -a 2>/dev/null | grep -qix 'de_DE\.utf-\?8'; then
  log "generating the de_DE.UTF-8 locale"
  if grep -q '^# *de_DE\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    sed -i 's/^# *\(de_DE\.UTF-8 UTF-8\)/\1/' /etc/locale.gen
  elif ! grep -qx 'de_DE\.UTF-8 UTF-8' /etc/locale.gen 2>/dev/null; then
    echo 'de_DE.UTF-8 UTF-8' >> /etc/locale.gen
  fi
  locale-gen >/dev/null
else
  log "de_DE.UTF-8 locale present"
fi

# libcrypto is cross-built from Debian's OpenSSL source with its assembly (the
# cross toolchain assembles it): AES and SHA use the processor's AES-NI and SHA
# instructions where it has them, chosen at run time, and portable code
# elsewhere. Left out: reading an OpenSSL configuration file on its own
# (OPENSSL_CONF on a user's machine must not change the library) and socket
# BIOs (they would import WS2_32). A stamp beside the build names its
# configuration; a cache built with another one (or before the stamp existed)
# is built again.
OPENSSL_PREFIX="$DEPS/openssl"
OPENSSL_OPTIONS=(mingw --cross-compile-prefix=i686-w64-mingw32- no-shared no-tests
  no-ssl no-tls no-dtls no-engine no-module no-autoload-config no-sock)
OPENSSL_STAMP="$OPENSSL_PREFIX/.build-config"
OPENSSL_CONFIG="openssl/bookworm, x86 assembly for COFF: ${OPENSSL_OPTIONS[*]}"
if [ ! -f "$OPENSSL_PREFIX/lib/libcrypto.a" ] || [ "$(cat "$OPENSSL_STAMP" 2>/dev/null)" != "$OPENSSL_CONFIG" ]; then
  log "cross-building OpenSSL libcrypto into $OPENSSL_PREFIX"
  start=$(date +%s)
  if [ ! -f /etc/apt/sources.list.d/debian-src.sources ] && [ -f /etc/apt/sources.list.d/debian.sources ]; then
    sed 's/^Types: deb$/Types: deb-src/' /etc/apt/sources.list.d/debian.sources \
      > /etc/apt/sources.list.d/debian-src.sources
    apt-get update -qq
  fi
  SRC="$DEPS/openssl-src"
  rm -rf "$SRC" "$OPENSSL_PREFIX"; mkdir -p "$SRC"
  ( cd "$SRC" && apt-get source --download-only openssl/bookworm >/dev/null 2>&1 || apt-get source --download-only openssl/bookworm )
  ( cd "$SRC" && dpkg-source -x --no-check ./*.dsc tree >/dev/null )
  # Debian's patch making the x86 assembly position-independent writes ELF
  # GOT relocations, which a PE/COFF object cannot hold; the build leaves it out.
  if [ -f "$SRC/tree/debian/patches/pic.patch" ]; then
    ( cd "$SRC/tree" && patch -R -p1 -s <debian/patches/pic.patch )
  fi
  (
    cd "$SRC/tree"
    ./Configure "${OPENSSL_OPTIONS[@]}" --prefix="$OPENSSL_PREFIX" --libdir=lib >/dev/null
    make -j"$(nproc)" build_libs >/dev/null 2>&1
    make install_dev >/dev/null
  )
  rm -rf "$SRC"
  echo "$OPENSSL_CONFIG" >"$OPENSSL_STAMP"
  log "libcrypto built in $(( $(date +%s) - start )) s"
else
  log "OpenSSL libcrypto present"
fi
log "done"
