#!/usr/bin/env bash
# Kitchen ticket latency: starts the private CUPS (the setup of tests/cups) on a private X display
# and D-Bus session, then runs kitchen_bench: poll answer → last byte at a raw socket printer,
# median of N tickets, and how it splits (layout, picture, spool).
#   bench/kitchen.sh [tickets]      (default 20)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
tickets=${1:-20}

if ! cmake --build "$root/build" -j"$(nproc)" --target kitchen_bench >/dev/null; then
  echo "build failed (run scripts/build.sh test first)" >&2
  exit 1
fi

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
trap kv_cups_cleanup EXIT
kv_cups_start || exit 1

NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- "$root/build/bench/kitchen_bench" "$tickets" 2>&1 \
  | grep -v '^dbus-daemon\|SpiRegistry'
exit "${PIPESTATUS[0]}"
