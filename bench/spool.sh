#!/usr/bin/env bash
# Spooler and settings benchmarks: starts the private CUPS with its loopback printer (the setup of
# tests/cups), then prints spool_raw against `lp -o raw` and the printer.json round trip.
#   bench/spool.sh [rounds]      (default 20)
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/.." && pwd)
rounds=${1:-20}

if ! cmake --build "$root/build" -j"$(nproc)" --target spool_bench print_cfg_bench >/dev/null; then
  echo "build failed (run scripts/build.sh test first)" >&2
  exit 1
fi

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
trap kv_cups_cleanup EXIT
kv_cups_start || exit 1
kv_sink_start || exit 1
kv_cups_add_queue sink "socket://127.0.0.1:$KV_SINK_PORT" || exit 1

echo "=== spool_raw vs lp -o raw"
"$root/build/bench/spool_bench" "$rounds" || exit 1
echo "=== printer.json (temp folder: $(df -T "${TMPDIR:-/tmp}" | awk 'NR==2 {print $2}'))"
"$root/build/bench/print_cfg_bench" --benchmark_repetitions="$rounds" \
  --benchmark_report_aggregates_only=true 2>/dev/null | grep -E '_median|Benchmark' 
