#!/usr/bin/env bash
# Silent printing in the real GTK/WebKitGTK shell against a private CUPS: a capture queue whose
# file is the printed PDF, an 80 mm roll, a queue that refuses jobs, a stopped one, one that holds
# every job, and one whose policy turns jobs away at submission while looking ready. Runs
# SilentPrint.* of kv_platform_tests on a private X display and D-Bus session. Appends
# "print <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program="$root/build/tests/kv_platform_tests"

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
log=""
cleanup() {
  kv_cups_cleanup
  [ -n "$log" ] && rm -f "$log"
}
trap cleanup EXIT

fail_setup() {
  echo "$1" >&2
  echo "print 0 1" >>"${KV_RESULTS:-/dev/null}"
  exit 1
}

[ -x "$program" ] || fail_setup "missing $program (run scripts/build.sh test first)"

setup() {
  kv_cups_start || return 1
  local q
  for q in capture closed stopped denied held; do
    kv_cups_add_queue "$q" "file://$KV_CUPS_DIR/out/$q.bin" "$root/tests/cups/capture.ppd" || return 1
  done
  kv_cups_add_queue roll "file://$KV_CUPS_DIR/out/roll.bin" "$root/tests/cups/roll.ppd" || return 1
  cupsreject closed || return 1
  cupsdisable stopped || return 1
  # A driver queue that holds every job until someone releases it.
  lpadmin -p held -o job-hold-until-default=indefinite || return 1
  # A quota of one kilobyte, used up by one job: the queue still reads as ready and accepting,
  # and turns every further job away only when it is sent.
  lpadmin -p denied -o job-quota-period=604800 -o job-k-limit=1 || return 1
  head -c 3000 /dev/zero | tr '\0' x | lp -d denied >/dev/null || return 1
  local i
  for i in $(seq 1 100); do
    [ -z "$(lpstat -o denied 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  return 1
}
setup || fail_setup "could not set up the private CUPS"

log=$(mktemp)
NO_AT_BRIDGE=1 timeout 300 bash "$root/tests/xvfb.sh" dbus-run-session -- \
  "$program" --gtest_filter='SilentPrint.*' --gtest_color=no 2>&1 |
  grep -v '^dbus-daemon\|SpiRegistry' | tee "$log"
rc=${PIPESTATUS[0]}
ok=$(grep -c '^\[       OK \]' "$log")
bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
# A program that died in the middle of a test reported no failure of its own: count it.
if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
echo "print $ok $bad" >>"${KV_RESULTS:-/dev/null}"
echo "print: $ok passed, $bad failed"
[ "$bad" -eq 0 ]
