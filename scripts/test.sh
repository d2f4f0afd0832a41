#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every suite: unit (CTest), pages (Chromium),
# end to end (the real application under Xvfb). Ends with one line "N passed, N failed".
#
# The suites run in two lanes side by side. Most of an end-to-end suite's time is spent waiting
# (for pulses, retries, a stalled peer), so the other lane's builds and unit runs use the idle
# processor meanwhile. The first lane holds, one after another, the suites that use the test
# build's own service port: those that run the stand-in service on it, and the one that starts the
# real application without one (which looks for the service there as it starts). Every other suite
# keeps to its own ports, displays and folders and goes in the second.
set -uo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

port_lane=(e2e pages_webkit kitchen win_installer demo)

"$root/scripts/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }
# Everything more than one suite builds or installs, once, before the lanes start.
for kind in test asan windows; do
  "$root/scripts/build.sh" "$kind" || { echo "0 passed, 1 failed"; exit 1; }
done
"$root/tests/node-setup.sh" || { echo "0 passed, 1 failed"; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/results" "$work/logs"
echo "set-up-and-build $SECONDS" >"$work/times"

# run_suite NAME: its output is kept and shown whole when it ends, so the two lanes' reports
# never mix; its counts go to a results file of its own.
run_suite() {
  local name=$1 started=$SECONDS rc=0
  KV_RESULTS="$work/results/$name" bash "$root/tests/$name/run.sh" >"$work/logs/$name" 2>&1 || rc=1
  # A suite that fell over before it could count anything still counts as one failure.
  [ -s "$work/results/$name" ] || echo "$name 0 1" >"$work/results/$name"
  ((rc == 0)) || echo "$name" >>"$work/failed-status"
  {
    flock 8
    echo "=== suite: $name ($((SECONDS - started)) s)"
    cat "$work/logs/$name"
    # How long each suite took, for the figures: where a run's time goes.
    echo "$name $((SECONDS - started))" >>"$work/times"
  } 8>"$work/print-lock"
}

lane() {
  local name
  for name in "$@"; do run_suite "$name"; done
}

other_lane=()
for suite in "$root"/tests/*/run.sh; do
  name=$(basename "$(dirname "$suite")")
  [[ " ${port_lane[*]} " == *" $name "* ]] || other_lane+=("$name")
done

lane "${port_lane[@]}" &
port_lane_pid=$!
lane "${other_lane[@]}"
wait "$port_lane_pid"

status=0
[ -s "$work/failed-status" ] && status=1
passed=0
failed=0
while read -r name seconds; do
  echo "  $name: $seconds s"
done <"$work/times"
echo "  all: $SECONDS s"
for file in "$work"/results/*; do
  while read -r name p f; do
    echo "  $name: $p passed, $f failed"
    passed=$((passed + p))
    failed=$((failed + f))
  done <"$file"
done
[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
