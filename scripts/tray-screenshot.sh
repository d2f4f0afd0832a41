#!/usr/bin/env bash
# Takes the README's picture of the tray menu: the real application on a private virtual desktop
# with an XEmbed tray, its icon right-clicked.
#   scripts/tray-screenshot.sh [OUT.png]   (default docs/tray-menu.png)
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
out=$(realpath -m "${1:-$root/docs/tray-menu.png}")
"$root/scripts/build.sh" test
"$root/tests/node-setup.sh"
# shellcheck source=../tests/e2e/desktop.sh
source "$root/tests/e2e/desktop.sh"
kv_desktop_start
cd "$root/tests"
KV_TRAY_MENU_SHOT="$out" node --test --test-name-pattern="XEmbed" "$root/tests/e2e/tray.test.mjs"
echo "saved $out"
