#!/usr/bin/env bash
# Runs node test files, prints the runner's report and records "suite passed failed".
#   node-run.sh SUITE FILE...
set -uo pipefail
suite=$1
shift
log=$(mktemp)
node --test --test-concurrency=1 --test-reporter=tap "$@" | tee "$log"
rc=${PIPESTATUS[0]}
pass=$(sed -nE 's/^# pass ([0-9]+)$/\1/p' "$log" | tail -n1)
fail=$(sed -nE 's/^# fail ([0-9]+)$/\1/p' "$log" | tail -n1)
rm -f "$log"
echo "$suite ${pass:-0} ${fail:-1}" >>"${KV_RESULTS:-/dev/null}"
exit $rc
