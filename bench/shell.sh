#!/usr/bin/env bash
# Runs bench/shell_bench.py on a private desktop (Xvfb, D-Bus, window manager).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
source "$root/tests/e2e/desktop.sh"
kv_desktop_start || exit 1
python3 "$root/bench/shell_bench.py"
