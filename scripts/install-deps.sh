#!/usr/bin/env bash
# Installs every system package that the build, the tests and the demo need.
# Safe to run again: apt-get skips what is already there.
set -euo pipefail

packages=(
  # toolchain
  build-essential g++ cmake ninja-build pkg-config clang clang-format libclang-rt-dev
  # the install and package check (scripts/check-install.sh): cpack's dependency scan needs
  # file, the man page is checked with groff
  file groff-base
  # libraries
  qt6-base-dev libqt6dbus6 libgl-dev libcurl4-openssl-dev libssl-dev zlib1g-dev
  # the crypto library of the payload signatures
  libgcrypt20-dev
  libgtest-dev googletest libgmock-dev
  # fonts for the wizard (Tahoma and Microsoft Sans Serif are not in Debian)
  fonts-dejavu-core fonts-liberation2
  # real servers and peers used by the tests and the demo
  nginx-light vsftpd tinyproxy dbus dbus-x11 openssl python3 curl
  # a second real web server for the tests, and its gzip module
  lighttpd lighttpd-mod-deflate
  # headless display and screenshots
  xvfb xauth x11-apps imagemagick
  # finds the wizard's window on the virtual display (xwininfo)
  x11-utils
  # the other downloaders and the timer of the download benchmark (bench/download)
  aria2 axel wget time
  # the heap profiler and the process finder (pgrep) of the memory run (bench/memory)
  heaptrack procps
)

export DEBIAN_FRONTEND=noninteractive
SUDO=""
[ "$(id -u)" -eq 0 ] || SUDO="sudo"

# The Windows build and its tests under Wine (scripts/test-windows.sh): the cross compiler, zlib
# and libgcrypt built for Windows, Wine. Installed with what they recommend, as Wine needs some of
# it (its TLS and font libraries) to run programs as Windows would.
windows_packages=(
  g++-mingw-w64-x86-64-posix mingw-w64 libz-mingw-w64-dev libgcrypt-mingw-w64-dev wine64
)

missing_of() {
  local p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || echo "$p"
  done
}
mapfile -t missing < <(missing_of "${packages[@]}")
mapfile -t missing_windows < <(missing_of "${windows_packages[@]}")

if [ ${#missing[@]} -gt 0 ] || [ ${#missing_windows[@]} -gt 0 ]; then
  $SUDO apt-get update -qq
  # Services that the packages would start by themselves are not wanted: the tests start
  # their own instances on ports chosen at run time.
  if [ ! -e /usr/sbin/policy-rc.d ]; then
    printf '#!/bin/sh\nexit 101\n' | $SUDO tee /usr/sbin/policy-rc.d >/dev/null
    $SUDO chmod +x /usr/sbin/policy-rc.d
    trap '$SUDO rm -f /usr/sbin/policy-rc.d' EXIT
  fi
  if [ ${#missing[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
  fi
  if [ ${#missing_windows[@]} -gt 0 ]; then
    $SUDO apt-get install -y -qq "${missing_windows[@]}"
  fi
fi
echo "install-deps: all packages present"
