#!/usr/bin/env bash
# Ticket page benchmark in Chromium and in the application's WebKitGTK page (needs
# scripts/build.sh test), on a private desktop that is stopped again at the end.
#   bench/ticket_bench.sh [chromium] [webkit]
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tests/node-setup.sh" || exit 1
# shellcheck source=../tests/e2e/desktop.sh
source "$root/tests/e2e/desktop.sh"
kv_desktop_start || exit 1
node "$root/bench/ticket_bench.mjs" "$@"
