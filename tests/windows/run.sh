#!/usr/bin/env bash
# Windows suite: the unit tests and the Windows-only tests of the cross build (scripts/build.sh
# windows) under Wine, through CTest. Starts what they need and stops it by process id at the
# end: a Wine prefix of its own, the stand-in hub (the services run natively; the tests reach them
# over loopback) and a private CUPS with a loopback raw printer, which Wine's spooler prints to.
# Appends "windows <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
build="$root/build-win"
hub_program="$root/build/kv-standin-hub"

passed=0
failed=0
skipped=0
report() {
  echo "windows $passed $failed" >>"${KV_RESULTS:-/dev/null}"
  echo "windows: $passed passed, $failed failed ($skipped skipped, not counted)"
}
give_up() {
  echo "$1" >&2
  failed=$((failed + 1))
  report
  exit 1
}

wine=$(command -v wine64 || command -v wine || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
wineserver=$(command -v wineserver || true)
[ -n "$wineserver" ] || wineserver=/usr/lib/wine/wineserver
[ -x "$wine" ] || give_up "Wine is missing (scripts/install-deps.sh)"
# Always through the build, so a stale cross build never stands in for the code under test.
"$root/scripts/build.sh" windows >/dev/null || give_up "scripts/build.sh windows failed"
[ -x "$hub_program" ] || give_up "missing $hub_program (run scripts/build.sh test first)"

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
work=$(mktemp -d /tmp/kvwin.XXXXXX)
hub_pid=""
cleanup() {
  [ -n "$hub_pid" ] && kill "$hub_pid" 2>/dev/null && wait "$hub_pid" 2>/dev/null
  # Only this prefix's server: other checkouts run their own.
  WINEPREFIX="$work/prefix" "$wineserver" -k 2>/dev/null
  kv_cups_cleanup
  rm -rf "$work"
}
trap cleanup EXIT

# The printers the spooler tests expect: a socket queue that writes every job to a file (also
# under a Bengali name), and names to sort.
kv_cups_start || give_up "could not start the private CUPS"
kv_sink_start || give_up "could not start the loopback printer"
for name in sink রসিদ_প্রিন্টার; do
  kv_cups_add_queue "$name" "socket://127.0.0.1:$KV_SINK_PORT" || give_up "could not add $name"
done
# CUPS compares queue names without case, so no two of these differ in case alone.
for name in b-Printer A-Printer aa-printer; do
  kv_cups_add_queue "$name" "file:///dev/null" || give_up "could not add $name"
done

"$hub_program" --cert "$root/build/standin/server.pem" --key "$root/build/standin/server.key" \
  >"$work/hub.out" 2>&1 &
hub_pid=$!
hub_url=""
for _ in $(seq 1 200); do
  hub_url=$(sed -nE 's/^kv-standin-hub listening on (http:[^ ]+)$/\1/p' "$work/hub.out")
  [ -n "$hub_url" ] && break
  kill -0 "$hub_pid" 2>/dev/null || break
  sleep 0.05
done
[ -n "$hub_url" ] || give_up "the stand-in hub did not start: $(cat "$work/hub.out")"

# An authority that signed nothing the stand-in serves: a test build must refuse it.
openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=Another authority" \
  -keyout "$work/other-ca.key" -out "$work/other-ca.pem" 2>/dev/null ||
  give_up "openssl could not make the second authority"
export KV_OTHER_CA="$work/other-ca.pem"

export WINEPREFIX="$work/prefix"
export WINEDEBUG=-all
# No Mono or Gecko: nothing here needs .NET or Wine's HTML engine, and their installers would ask.
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
export WINEARCH=win64
export KV_STANDIN_HUB="$hub_url"
export KV_CUPS_SINK_DIR
# One server for the whole run: starting one per test process would cost seconds each.
mkdir -p "$WINEPREFIX"
"$wineserver" -p
"$wine" wineboot --init >"$work/wineboot.out" 2>&1 ||
  give_up "wineboot failed: $(tail -n 20 "$work/wineboot.out")"

# Each test suite (gtest's, "Suite.*") runs as one Wine process, two at a time: a process per
# test would spend most of the run starting Wine, one process for all would lose every test after
# a crash. A test that a crash or a hang kept from reporting counts as failed.
run_suite() {
  local program=$1 suite=$2 log attempt status
  log="$work/logs/$(basename "$program" .exe).$(printf '%s' "$suite" | tr -c 'A-Za-z0-9_.-' '_')log"
  # A process that started no test at all never got as far as the code under test (under heavy
  # load Wine once started one that printed nothing): it gets a second start, and says so. A test
  # that started and then crashed or hung is never run again.
  for attempt in 1 2; do
    # Wine ends console lines with CR LF.
    timeout 900 "$wine" "$program" --gtest_filter="$suite*" --gtest_color=no 2>&1 |
      tr -d '\r' >"$log"
    status=${PIPESTATUS[0]}
    echo "exit status $status" >>"$log"
    # 124: it hung for the whole bound; no second start for that.
    [ "$status" != 124 ] || break
    grep -q '^\[ RUN      \]' "$log" && break
    [ "$attempt" = 2 ] || echo "$suite started no test (attempt $attempt): $(tail -n 5 "$log" | tr '\n' ' ')" >&2
  done
}
export -f run_suite
export wine work
mkdir -p "$work/logs"
for program in "$build/tests/windows/kv_unit_tests.exe" "$build/tests/windows/kv_windows_tests.exe"; do
  listing="$work/logs/$(basename "$program" .exe).list"
  if ! "$wine" "$program" --gtest_list_tests 2>/dev/null | tr -d '\r' >"$listing"; then
    echo "could not list the tests of $program" >&2
    failed=$((failed + 1))
    continue
  fi
  sed -nE 's/^([^ #][^ ]*\.)( .*)?$/\1/p' "$listing" |
    xargs -P 2 -I{} bash -c 'run_suite "$@"' _ "$program" {}
  # What each suite reported, against what it holds.
  suite=""
  declare -A expected=()
  while IFS= read -r line; do
    if [[ "$line" =~ ^([^\ #][^\ ]*\.)( .*)?$ ]]; then
      suite=${BASH_REMATCH[1]}
      expected[$suite]=0
    elif [[ "$line" =~ ^\ \  ]] && [ -n "$suite" ]; then
      expected[$suite]=$((expected[$suite] + 1))
    fi
  done <"$listing"
  for suite in "${!expected[@]}"; do
    log="$work/logs/$(basename "$program" .exe).$(printf '%s' "$suite" | tr -c 'A-Za-z0-9_.-' '_')log"
    ok=$(grep -c '^\[       OK \]' "$log" 2>/dev/null)
    bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log" 2>/dev/null)
    skip=$(grep -cE '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$log" 2>/dev/null)
    lost=$((expected[$suite] - ok - bad - skip))
    [ "$lost" -gt 0 ] || lost=0
    passed=$((passed + ok))
    failed=$((failed + bad + lost))
    skipped=$((skipped + skip))
    # A skip says why, in the lines above it.
    [ "$skip" -eq 0 ] || grep -B2 -E '^\[  SKIPPED \] .* \([0-9]+ ms\)$' "$log" | head -n 30
    if [ "$bad" -gt 0 ] || [ "$lost" -gt 0 ]; then
      echo "--- $suite ($(basename "$program")): $bad failed, $lost did not report"
      grep -vE '^\[ RUN      \]|^\[       OK \]|^Running main\(\)' "$log" | tail -n 60
    fi
  done
  unset expected
done
report
[ "$failed" -eq 0 ]
