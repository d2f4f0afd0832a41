#!/usr/bin/env bash
# Unit suite: GoogleTest through CTest.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
log=$(mktemp)
ctest --test-dir "$root/build" --output-on-failure -j2 --timeout 120 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
total=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$log" | tail -n1)
failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log" | tail -n1)
rm -f "$log"
if [ -n "$total" ]; then
  echo "unit $((total - failed)) $failed" >>"${KV_RESULTS:-/dev/null}"
fi
exit $rc
