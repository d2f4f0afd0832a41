#!/usr/bin/env bash
# Kitchen suite: kitchen tickets through the real ticket window (WebKitGTK on a private X display
# and D-Bus session) and a private CUPS whose socket queue writes each job to a file, plus the
# spooler following a ticket until it printed. Queues: "sink" (socket, loopback printer),
# "capture" (file, pass-through driver), "stopped" (stopped with a reason), "closed" (refuses
# jobs), "held" (holds every job), "deaf" (socket to a printer that never answers), and loopback
# printers that misbehave (tests/cups/sink.py): "slow" (reads after 4 s), "silent" (never
# finishes), "noread" (never reads), "reset" (resets). Appends "kitchen <passed> <failed>".
# KV_KITCHEN_FILTER (a test filter) and KV_KITCHEN_E2E (test files) run a part of it.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
program="$root/build/tests/kv_platform_tests"

# shellcheck source=tests/cups/cupsd.sh
source "$root/tests/cups/cupsd.sh"
deaf_pid=""
cleanup() {
  [ -n "$deaf_pid" ] && kill "$deaf_pid" 2>/dev/null && wait "$deaf_pid" 2>/dev/null
  kv_cups_cleanup
}
trap cleanup EXIT

report() {
  echo "kitchen $1 $2" >>"${KV_RESULTS:-/dev/null}"
  echo "kitchen: $1 passed, $2 failed"
}

if [ ! -x "$program" ]; then
  echo "missing $program (run scripts/build.sh test first)" >&2
  report 0 1
  exit 1
fi

# A port nobody listens on: a socket queue pointed there keeps its job "processing" while the
# backend retries, which is what an unplugged network printer looks like.
deaf_port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')

setup() {
  kv_cups_start || return 1
  kv_sink_start || return 1
  kv_cups_add_queue sink "socket://127.0.0.1:$KV_SINK_PORT" || return 1
  kv_cups_add_queue capture "file://$KV_CUPS_DIR/out/capture.bin" "$root/tests/cups/capture.ppd" || return 1
  kv_cups_add_queue stopped "socket://127.0.0.1:$KV_SINK_PORT" || return 1
  cupsdisable -r "Out of paper" stopped || return 1
  kv_cups_add_queue closed "socket://127.0.0.1:$KV_SINK_PORT" || return 1
  cupsreject closed || return 1
  kv_cups_add_queue deaf "socket://127.0.0.1:$deaf_port" || return 1
  kv_cups_add_queue held "socket://127.0.0.1:$KV_SINK_PORT" || return 1
  lpadmin -p held -o job-hold-until-default=indefinite || return 1
  local mode
  for mode in slow:4 silent noread reset; do
    kv_sink_start_mode "${mode%%:*}" "$mode" || return 1
    kv_cups_add_queue "${mode%%:*}" "socket://127.0.0.1:$KV_MODE_PORT" || return 1
  done
}

if ! setup; then
  echo "could not set up the private CUPS" >&2
  report 0 1
  exit 1
fi

log=$(mktemp)
NO_AT_BRIDGE=1 timeout 900 bash "$root/tests/xvfb.sh" dbus-run-session -- \
  "$program" --gtest_filter="${KV_KITCHEN_FILTER:-CupsFollowed.*:CupsIdentity.*:CupsNoHistory.*:TicketWindow.*}" --gtest_color=no 2>&1 \
  | grep -v '^dbus-daemon\|SpiRegistry' | tee "$log"
rc=${PIPESTATUS[0]}
ok=$(grep -c '^\[       OK \]' "$log")
bad=$(grep -cE '^\[  FAILED  \] .* \([0-9]+ ms\)$' "$log")
if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
# A program that died in the middle of a test reported no failure of its own: count it.
if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
rm -f "$log"
report "$ok" "$bad"

# The real application on the private desktop of the end-to-end suite, printing on these queues.
"$root/tests/node-setup.sh" || exit 1
# shellcheck source=tests/e2e/desktop.sh
source "$root/tests/e2e/desktop.sh"
kv_desktop_start || { echo "kitchen-e2e 0 1" >>"${KV_RESULTS:-/dev/null}"; exit 1; }
trap 'kv_desktop_stop; cleanup' EXIT
if [ -n "${KV_KITCHEN_E2E:-}" ]; then
  read -r -a e2e_files <<<"$KV_KITCHEN_E2E"
else
  e2e_files=("$here"/*.test.mjs)
fi
bash "$root/tests/node-run.sh" kitchen-e2e "${e2e_files[@]}"
e2e=$?
[ "$bad" -eq 0 ] && [ "$e2e" -eq 0 ]
