#!/usr/bin/env bash
# Receipt benchmark: a private CUPS with a capture queue, a private X display and D-Bus session,
# then receipt_bench: receipt request -> job accepted by CUPS against `lp` of the same PDF.
#   bench/receipt.sh [rounds]      (default 20)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rounds=${1:-20}

if ! cmake --build "$root/build" -j2 --target receipt_bench >/dev/null; then
  echo "build failed (run scripts/build.sh test first)" >&2
  exit 1
fi

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
trap kv_cups_cleanup EXIT
kv_cups_start || exit 1
kv_cups_add_queue capture "file://$KV_CUPS_DIR/out/capture.bin" "$root/tests/cups/capture.ppd" || exit 1

NO_AT_BRIDGE=1 xvfb-run -a dbus-run-session -- "$root/build/bench/receipt_bench" "$rounds" capture 2>&1 |
  grep -v '^dbus-daemon\|SpiRegistry\|WARNING\|^$'
