#!/usr/bin/env bash
# Spooler suite: the CUPS backend against a private scheduler with real queues (a socket queue with
# a loopback sink, a file queue with a pass-through driver, a rejecting queue, names to sort).
# Runs kv_platform_tests in three phases: queues in place, every queue deleted, scheduler stopped.
# Appends "cups <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program="$root/build/tests/kv_platform_tests"

# shellcheck source=tests/cups/cupsd.sh
source "$here/cupsd.sh"
trap kv_cups_cleanup EXIT

passed=0
failed=0
report() {
  echo "cups $passed $failed" >>"${KV_RESULTS:-/dev/null}"
  echo "cups: $passed passed, $failed failed"
}

if [ ! -x "$program" ]; then
  echo "missing $program (run scripts/build.sh test first)" >&2
  failed=1
  report
  exit 1
fi

# Runs one phase and adds its counts. A program that dies in the middle of a test counts that
# test as failed.
phase() {
  local filter=$1 log
  log=$(mktemp)
  timeout 600 "$program" --gtest_filter="$filter" --gtest_color=no 2>&1 | tee "$log"
  local rc=${PIPESTATUS[0]}
  local ok bad
  ok=$(grep -c '^\[       OK \]' "$log")
  bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
  if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
  if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi  # a filter that ran nothing
  passed=$((passed + ok))
  failed=$((failed + bad))
  rm -f "$log"
}

setup() {
  kv_cups_start || return 1
  kv_sink_start || return 1
  kv_cups_add_queue sink "socket://127.0.0.1:$KV_SINK_PORT" || return 1
  kv_cups_add_queue capture "file://$KV_CUPS_DIR/out/capture.bin" "$here/capture.ppd" || return 1
  local name
  for name in closed A-Printer aa-printer b-Printer Zeta কিচেন_১ রসিদ_প্রিন্টার; do
    kv_cups_add_queue "$name" "file:///dev/null" || return 1
  done
  cupsreject closed || return 1
}

if ! setup; then
  echo "could not set up the private CUPS" >&2
  failed=1
  report
  exit 1
fi

echo "--- queues in place"
phase 'PrinterNames.*:Cups.*:CupsSilent.*'

echo "--- every queue deleted"
for name in $(lpstat -e); do lpadmin -x "$name"; done
phase 'NoPrinters.*'

echo "--- scheduler stopped"
kv_cups_stop_daemon
phase 'CupsDown.*'

report
[ "$failed" -eq 0 ]
