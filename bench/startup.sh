#!/usr/bin/env bash
# Start-up of the installed release build (the per-user archive from dist/, installed with its
# install.sh into a throwaway home) beside a bare WebKitGTK window, on a private desktop: process
# start -> splash painted, and -> service probe sent. Makes dist/ with scripts/package.sh first
# when it is not there (with this checkout's test update key: a package measured, never shipped).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
archive=$(ls "$root"/dist/kelvora-desktop-*-linux-x86_64.tar.gz 2>/dev/null | head -n1)
if [ -z "$archive" ]; then
  "$root/scripts/package.sh" --test-key || exit 1
  archive=$(ls "$root"/dist/kelvora-desktop-*-linux-x86_64.tar.gz | head -n1)
fi
source "$root/tests/e2e/desktop.sh"
kv_desktop_start || exit 1
work=$(mktemp -d)
trap 'kv_desktop_stop; rm -rf "$work"' EXIT

tar -xzf "$archive" -C "$work"
HOME="$work/home" XDG_DATA_HOME="$work/home/data" XDG_CONFIG_HOME="$work/home/config" \
  sh "$work"/kelvora-desktop-*/install.sh >/dev/null || exit 1
app=$(readlink -f "$work/home/data/kelvora-desktop/current/kelvora-desktop")
# shellcheck disable=SC2046
cc -O2 -o "$work/bare" "$root/bench/peer/bare_webkit.c" $(pkg-config --cflags --libs gtk+-3.0 webkit2gtk-4.1) ||
  exit 1
/usr/bin/python3 "$root/bench/startup_bench.py" "$app" "$work/bare"
