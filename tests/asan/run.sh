#!/usr/bin/env bash
# AddressSanitizer suite: the unit tests built with AddressSanitizer in build-asan/ (through
# scripts/build.sh asan and the machine's compiler cache) and run there, so that a read of freed
# memory or past a buffer on some error path, or a leak, fails the run. Says how long the build
# and the run took. Appends "asan <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)

started=$(date +%s)
if ! "$root/scripts/build.sh" asan; then
  echo "asan 0 1" >>"${KV_RESULTS:-/dev/null}"
  exit 1
fi
built=$(date +%s)

# One process for all tests: under AddressSanitizer a process takes a good part of a second to
# start and end, which ctest would pay once per test. The first fault stops the run with its
# report, and counts as one failure of its own.
export ASAN_OPTIONS=halt_on_error=1:abort_on_error=0:detect_leaks=1:strict_string_checks=1
log=$(mktemp)
timeout 1800 "$root/build-asan/tests/kv_unit_tests" >"$log" 2>&1
rc=$?
# What went wrong, and the summary; not the hundreds of lines of tests that passed.
grep -v -e '^\[ RUN      \]' -e '^\[       OK \]' -e '^\[----------\]' -e '^$' "$log"
if grep -q '^\[==========\] .* ran\.' "$log"; then
  passed=$(sed -n 's/^\[  PASSED  \] \([0-9]*\) tests\{0,1\}\.$/\1/p' "$log")
  failed=$(sed -n 's/^\[  FAILED  \] \([0-9]*\) tests\{0,1\}, listed below:$/\1/p' "$log")
else
  # Stopped by a fault: what ran before it, and the fault itself.
  passed=$(grep -c '^\[       OK \]' "$log")
  failed=$(($(grep -c '^\[  FAILED  \] .* ([0-9]* ms)$' "$log") + 1))
fi
passed=${passed:-0}
failed=${failed:-0}
[ "$rc" -eq 0 ] || [ "$failed" -gt 0 ] || failed=1
rm -f "$log"
echo "asan: build $((built - started)) s, run $(($(date +%s) - built)) s"
echo "asan $passed $failed" >>"${KV_RESULTS:-/dev/null}"
echo "asan: $passed passed, $failed failed"
exit $((rc != 0 || failed > 0))
