#!/usr/bin/env bash
# Takes the README's pictures of the local screens (splash, login, offline; Bengali and English)
# and of the Printers window (light and dark) from the real application on a private virtual
# desktop, against the stand-in service, and a kitchen ticket and a receipt from demo runs
# (scripts/demo-screenshots.sh).
#   scripts/screenshots.sh [OUT_DIR]   (default docs/)
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
out=$(cd "${1:-$root/docs}" 2>/dev/null && pwd || { mkdir -p "${1:-$root/docs}" && cd "${1:-$root/docs}" && pwd; })
"$root/scripts/build.sh" test
"$root/tests/node-setup.sh"
# shellcheck source=../tests/e2e/desktop.sh
source "$root/tests/e2e/desktop.sh"
kv_desktop_start
node "$root/scripts/screenshots.mjs" "$out"
node "$root/scripts/printer-screenshots.mjs" "$out"
kv_desktop_stop
# The printouts, from demo runs on desktops of their own.
"$root/scripts/demo-screenshots.sh" "$out"
