#!/usr/bin/env bash
# End-to-end suite: the real application on a private desktop, driven through WebKitWebDriver and
# checked by what arrives (windows, notifications, the service's records, printed bytes).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../node-setup.sh" || exit 1
# shellcheck source=desktop.sh
source "$here/desktop.sh"
kv_desktop_start || exit 1
shopt -s nullglob
files=("$here"/*.test.mjs)
bash "$here/../node-run.sh" e2e "${files[@]}"
