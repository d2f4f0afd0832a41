#!/usr/bin/env bash
# A private X display. Xvfb picks the number itself (-displayfd), so suites that start one at the
# same moment never end up on the same display.
#   source tests/xvfb.sh; kv_xvfb_start LOG [SCREEN]   exports DISPLAY, sets KV_XVFB_PID
#   bash tests/xvfb.sh COMMAND...                       runs COMMAND on a display of its own
#                                                       and stops it after, whatever happens

kv_xvfb_start() {  # kv_xvfb_start LOG [WIDTHxHEIGHTxDEPTH]
  local log=$1 screen=${2:-1280x1024x24} number tries=200
  number=$(mktemp)
  Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp 3>"$number" >"$log" 2>&1 &
  KV_XVFB_PID=$!
  # The number arrives, with a newline, once the display takes connections.
  while ((tries-- > 0)); do
    if grep -q '^[0-9][0-9]*$' "$number" 2>/dev/null; then
      DISPLAY=":$(head -n1 "$number")"
      export DISPLAY
      rm -f "$number"
      return 0
    fi
    kill -0 "$KV_XVFB_PID" 2>/dev/null || break
    sleep 0.05
  done
  rm -f "$number"
  kv_xvfb_stop
  echo "Xvfb did not start (see $log)" >&2
  return 1
}

kv_xvfb_stop() {
  [ -n "${KV_XVFB_PID:-}" ] || return 0
  kill "$KV_XVFB_PID" 2>/dev/null
  wait "$KV_XVFB_PID" 2>/dev/null
  KV_XVFB_PID=
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  set -u
  xvfb_log=$(mktemp)
  trap 'kv_xvfb_stop; rm -f "$xvfb_log"' EXIT
  kv_xvfb_start "$xvfb_log" || exit 1
  "$@"
  exit $?
fi
