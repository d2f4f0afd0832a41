#!/usr/bin/env bash
# Installs every Debian package the build, the demo and the tests need. Safe to run again: apt-get
# skips what is already there, and the package lists are refreshed only when a package is missing.
set -euo pipefail

packages=(
  # build
  build-essential cmake pkg-config ccache clang libclang-rt-14-dev clang-format
  libgtk-3-dev libwebkit2gtk-4.1-dev libcups2-dev libcurl4-openssl-dev nlohmann-json3-dev
  libasio-dev libsodium-dev libarchive-dev libgtest-dev libgmock-dev libbenchmark-dev
  # stand-in service
  libcpp-httplib-dev libssl-dev openssl
  # desktop session for the real application
  xvfb xauth dbus dbus-x11 python3 python3-dbusmock python3-gi gir1.2-gtk-3.0 fonts-noto-core
  fonts-noto-color-emoji
  x11-utils xdotool openbox wmctrl trayer
  webkit2gtk-driver
  # private print server
  cups cups-client cups-bsd cups-core-drivers poppler-utils
  # page tests and update signing
  chromium nodejs minisign
  # the demo's virtual receipt printer draws its PDFs
  poppler-utils
  # release packages and their checks
  dpkg-dev lintian desktop-file-utils appstream libglib2.0-bin file
  # the Windows build: cross compiler, Wine to run its tests, the installer, and what
  # scripts/windows-deps.sh builds the Windows libraries from
  g++-mingw-w64-x86-64-posix wine64 nsis libz-mingw-w64-dev googletest autoconf automake libtool
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  if [ "$(id -u)" -ne 0 ]; then
    echo "missing packages (run as root to install): ${missing[*]}" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
# The machine's Node.js ships its own npm; Debian's npm package conflicts with it.
command -v npm >/dev/null || { echo "npm is missing (it comes with nodejs)" >&2; exit 1; }
