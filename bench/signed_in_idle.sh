#!/usr/bin/env bash
# Runs bench/signed_in_idle.mjs on a private desktop. IDLE=seconds (default 300).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/tests/node-setup.sh" || exit 1
source "$root/tests/e2e/desktop.sh"
kv_desktop_start || exit 1
node "$root/bench/signed_in_idle.mjs"
