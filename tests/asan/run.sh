#!/usr/bin/env bash
# AddressSanitizer suite: the unit tests built with AddressSanitizer in build-asan/ (through
# scripts/build.sh asan and the machine's compiler cache) and run there, so that a read of freed
# memory or past a buffer on some error path fails the test that reached it. Says how long the
# build and the run took. Appends "asan <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)

started=$(date +%s)
if ! "$root/scripts/build.sh" asan; then
  echo "asan 0 1" >>"${KV_RESULTS:-/dev/null}"
  exit 1
fi
built=$(date +%s)

# Stop at the first fault, with the report on the test's output.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
log=$(mktemp)
ctest --test-dir "$root/build-asan" --output-on-failure -j2 --timeout 300 2>&1 | tee "$log"
rc=${PIPESTATUS[0]}
total=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\2/p' "$log" | tail -n1)
failed=$(sed -nE 's/.*tests passed, ([0-9]+) tests failed out of ([0-9]+).*/\1/p' "$log" | tail -n1)
rm -f "$log"
echo "asan: build $((built - started)) s, run $(($(date +%s) - built)) s"
if [ -n "$total" ]; then
  echo "asan $((total - failed)) $failed" >>"${KV_RESULTS:-/dev/null}"
else
  echo "asan 0 1" >>"${KV_RESULTS:-/dev/null}"
  rc=1
fi
exit $rc
