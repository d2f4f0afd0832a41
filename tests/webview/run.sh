#!/usr/bin/env bash
# Web view suite: parts of the GTK/WebKitGTK shell that need a real web view but not the whole
# application (the main-frame navigation guard with real iframes, the main window's loads that
# fail or stall, the fonts the local screens ask for), from kv_platform_tests, on a private X
# display and D-Bus session that end with the run. Appends "webview <passed> <failed>".
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
program="$root/build/tests/kv_platform_tests"
filter="NavGuard.*:WindowLoads.*:LocalFonts.*"
if [ ! -x "$program" ]; then
  echo "missing $program (run scripts/build.sh test first)" >&2
  echo "webview 0 1" >>"${KV_RESULTS:-/dev/null}"
  exit 1
fi
log=$(mktemp)
trap 'rm -f "$log"' EXIT
NO_AT_BRIDGE=1 timeout 300 bash "$root/tests/xvfb.sh" dbus-run-session -- \
  "$program" --gtest_filter="$filter" --gtest_color=no 2>&1 | grep -v '^dbus-daemon\|SpiRegistry' | tee "$log"
rc=${PIPESTATUS[0]}
ok=$(grep -c '^\[       OK \]' "$log")
bad=$(grep -c '^\[  FAILED  \] [A-Za-z]' "$log")
bad=$((bad / 2))  # gtest names each failure twice: where it happened and in the summary
if [ "$ok" -eq 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
# A program that died in the middle of a test reported no failure of its own: count it.
if [ "$rc" -ne 0 ] && [ "$bad" -eq 0 ]; then bad=1; fi
echo "webview $ok $bad" >>"${KV_RESULTS:-/dev/null}"
[ "$bad" -eq 0 ]
