#!/usr/bin/env bash
# The Windows shell under Wine, which has no WebView2 runtime: the WebView2 glue's decisions
# against stand-ins of its event arguments; the tray icon's tries, the taskbar badge and the
# window's size on mixed DPIs against stand-ins of Explorer and the monitors;
# kelvora-desktop.exe's start without a runtime (its message box and exit code) and its second
# launch; the tray icon in an XEmbed tray (trayer) with its menu; the yes/no dialog. Starts its own Xvfb, tray and Wine server and stops them by process
# id. Appends "win_shell passed failed" to $KV_RESULTS.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${KV_WIN_BUILD:-$root/build-win}
bin=$build/tests/win_shell
results=${KV_RESULTS:-/dev/null}
passed=0
failed=0

pass() { passed=$((passed + 1)); echo "  ok   $1"; }
fail() { failed=$((failed + 1)); echo "  FAIL $1"; }
finish() { echo "win_shell $passed $failed" >>"$results"; }

# Always through the build, so a stale cross build never stands in for the code under test.
"$root/scripts/build.sh" windows >/dev/null || { echo "win_shell 0 1" >>"$results"; exit 1; }
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

work=$(mktemp -d)
pids=()
export WINEPREFIX=$build/wine-shell WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
}
trap cleanup EXIT

# Up to `seconds` for `file` to hold a line matching `pattern`.
wait_line() {
  local file=$1 pattern=$2 seconds=$3
  for _ in $(seq $((seconds * 10))); do
    grep -q -- "$pattern" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
# Up to `seconds` for process `pid` to end; its exit code in $code.
wait_end() {
  local pid=$1 seconds=$2
  for _ in $(seq $((seconds * 10))); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      code=$?
      return 0
    fi
    sleep 0.1
  done
  code=
  return 1
}

# shellcheck source=../xvfb.sh
source "$root/tests/xvfb.sh"
kv_xvfb_start "$work/xvfb.log" 1280x800x24 || { fail "Xvfb starts"; finish; exit 1; }
pids+=("$KV_XVFB_PID")
# A program that hangs must not hang the suite: every program run in the foreground has a limit.
run_for() { local seconds=$1; shift; timeout -k 5 "$seconds" "$wine" "$@"; }
run_for 120 wineboot -i >/dev/null 2>&1

echo "== WebView2 glue against stand-ins"
if [ -f "$bin/kv_webview2_glue_tests.exe" ]; then
  run_for 600 "$bin/kv_webview2_glue_tests.exe" >"$work/glue.out" 2>&1
  g_pass=$(grep -c '^\[       OK \]' "$work/glue.out")
  g_fail=$(grep -c '^\[  FAILED  \] [A-Za-z]*\.' "$work/glue.out")
  grep '^\[  FAILED  \] [A-Za-z]*\.' "$work/glue.out" | sort -u
  passed=$((passed + g_pass))
  failed=$((failed + g_fail))
  [ "$g_pass" -gt 0 ] || fail "the glue tests ran nothing"
else
  fail "kv_webview2_glue_tests.exe was not built"
fi

echo "== tray icon, taskbar badge and window size against stand-ins"
if [ -f "$bin/kv_win_taskbar_tests.exe" ]; then
  run_for 300 "$bin/kv_win_taskbar_tests.exe" >"$work/taskbar.out" 2>&1
  t_pass=$(grep -c '^\[       OK \]' "$work/taskbar.out")
  t_fail=$(grep -c '^\[  FAILED  \] [A-Za-z]*\.' "$work/taskbar.out")
  grep '^\[  FAILED  \] [A-Za-z]*\.' "$work/taskbar.out" | sort -u
  [ "$t_fail" -eq 0 ] || tr -d '\r' <"$work/taskbar.out" | grep -vE '^\[ RUN|^\[       OK' | tail -n 40
  passed=$((passed + t_pass))
  failed=$((failed + t_fail))
  [ "$t_pass" -gt 0 ] || fail "the taskbar tests ran nothing: $(tail -n 5 "$work/taskbar.out")"
else
  fail "kv_win_taskbar_tests.exe was not built"
fi

echo "== no WebView2 runtime"
probe() { run_for $(($3 + 30)) "$bin/kv_wine_probe.exe" "$@"; }
# With the real loader beside the program (it finds no runtime), and with no loader at all.
mkdir -p "$work/bare"
cp "$build/kelvora-desktop.exe" "$work/bare/"
for place in "$build" "$work/bare"; do
  "$wine" "$place/kelvora-desktop.exe" >"$work/start.out" 2>&1 &
  app=$!
  pids+=($app)
  if probe Kelvora ok 20 >"$work/box.txt" 2>/dev/null &&
     grep -q 'WebView2 Runtime is not installed on this PC' "$work/box.txt" &&
     grep -q 'WebView2 Runtime নেই' "$work/box.txt"; then
    pass "message box in both languages ($(basename "$place"))"
  else
    fail "message box in both languages ($(basename "$place")): $(cat "$work/box.txt" "$work/start.out")"
  fi
  if wait_end "$app" 20 && [ "$code" = 2 ]; then
    pass "exit code 2 without a runtime ($(basename "$place"))"
  else
    fail "exit code 2 without a runtime ($(basename "$place")): got '${code:-still running}'"
  fi
done

echo "== second launch"
# The program holds its instance before it looks for the runtime: a second launch while the
# first shows its message box goes to the first and ends at once, with no box of its own.
"$wine" "$build/kelvora-desktop.exe" >/dev/null 2>&1 &
first=$!
pids+=($first)
probe Kelvora wait 20 >/dev/null 2>&1
"$wine" "$build/kelvora-desktop.exe" >/dev/null 2>&1 &
second=$!
pids+=($second)
if wait_end "$second" 20 && [ "$code" = 0 ]; then
  pass "kelvora-desktop.exe: a second launch is handed to the first and ends with 0"
else
  fail "kelvora-desktop.exe: a second launch is handed to the first and ends with 0 (got '${code:-still running}')"
fi
probe Kelvora ok 10 >/dev/null 2>&1
wait_end "$first" 20
if probe Kelvora wait 2 >/dev/null 2>&1; then
  fail "the second launch showed a message box of its own"
else
  pass "the second launch showed no message box"
fi

key=run$$
"$wine" "$bin/kv_win_shell_check.exe" instance "$key" >"$work/first.out" 2>&1 &
first=$!
pids+=($first)
wait_line "$work/first.out" '^ready' 30
run_for 30 "$bin/kv_win_shell_check.exe" instance "$key" >"$work/second.out" 2>&1
second_code=$?
if [ "$second_code" = 0 ] && ! grep -q '^ready' "$work/second.out"; then
  pass "a later launch ends with 0 without starting"
else
  fail "a later launch ends with 0 without starting (code $second_code: $(cat "$work/second.out"))"
fi
if wait_line "$work/first.out" '^second launch' 10; then
  pass "the first instance hears the second launch"
else
  fail "the first instance hears the second launch: $(cat "$work/first.out")"
fi
wait_end "$first" 10

echo "== tray"
trayer --edge top --align right --widthtype pixel --width 120 --heighttype pixel --height 32 \
  >/dev/null 2>&1 &
pids+=($!)
sleep 1
"$wine" "$bin/kv_win_shell_check.exe" tray >"$work/tray.out" 2>&1 &
tray_app=$!
pids+=($tray_app)
wait_line "$work/tray.out" '^tray ready' 30
# The icon is Wine's XEmbed window inside trayer's panel.
icon=
for _ in $(seq 50); do
  icon=$(xwininfo -root -tree 2>/dev/null |
    awk '/"panel": \("panel" "trayer"\)/ {inside=1; next} inside && /explorer.exe/ {print $1; exit}')
  [ -n "$icon" ] && break
  sleep 0.2
done
if [ -n "$icon" ]; then pass "the tray icon sits in trayer"; else fail "the tray icon sits in trayer"; fi
if [ -n "$icon" ]; then
  xdotool mousemove --window "$icon" 8 8 click 1
  if wait_line "$work/tray.out" '^click left up' 5; then
    pass "a left click reaches the icon handler"
  else
    fail "a left click reaches the icon handler: $(cat "$work/tray.out")"
  fi
  # Right click opens the menu; with nothing selected, Down picks the first entry.
  xdotool mousemove --window "$icon" 8 8 click 3
  sleep 1
  xdotool key Down Down Return
  if wait_line "$work/tray.out" '^menu mute' 5; then pass "the menu's second entry is mute"; else fail "the menu's second entry is mute: $(cat "$work/tray.out")"; fi
  xdotool mousemove --window "$icon" 8 8 click 3
  sleep 1
  # Up from nothing selected picks the last entry: Quit.
  xdotool key Up Return
  if wait_line "$work/tray.out" '^menu quit' 5 && wait_end "$tray_app" 10 && [ "$code" = 0 ]; then
    pass "the menu's Quit ends the process with 0"
  else
    fail "the menu's Quit ends the process with 0: $(cat "$work/tray.out") code '${code:-running}'"
  fi
fi

echo "== a window through its life (no web view)"
mkdir -p "$work/state"
state_dir=$(run_for 60 winepath -w "$work/state" 2>/dev/null | tr -d '\r')
"$wine" "$bin/kv_win_shell_check.exe" window "$state_dir" >"$work/window.out" 2>&1 &
window_app=$!
pids+=($window_app)
wait_end "$window_app" 30
expect_line() {
  # Windows programs end their lines with CR LF.
  if tr -d '\r' <"$work/window.out" | grep -qx -- "$1"; then pass "window: $1"; else fail "window: $1: $(cat "$work/window.out")"; fi
}
expect_line "created exists=1 visible=1 minimized=0"
expect_line "title (3) Kelvora"
expect_line "hidden exists=1 visible=0 minimized=0"
expect_line "minimized exists=1 visible=1 minimized=1"
expect_line "restored exists=1 visible=1 minimized=0"
expect_line 'missing no window labelled "nothing"'
expect_line "kept exists=1 visible=1 minimized=0"
expect_line "destroyed main"
if [ "${code:-}" = 0 ] && grep -q '"main"' "$work/state/.window-state.json" 2>/dev/null; then
  pass "the window's state is kept in .window-state.json"
else
  fail "the window's state is kept in .window-state.json (code '${code:-running}')"
fi

echo "== the ticket window closed and made again under its label"
"$wine" "$bin/kv_win_shell_check.exe" reuse >"$work/reuse.out" 2>&1 &
reuse_app=$!
pids+=($reuse_app)
wait_end "$reuse_app" 30
reuse_line() {
  if tr -d '\r' <"$work/reuse.out" | grep -qx -- "$1"; then pass "reuse: $1"; else fail "reuse: $1: $(cat "$work/reuse.out")"; fi
}
for n in 1 2; do
  reuse_line "made $n ok"
  reuse_line "closed $n ok"
  reuse_line "again $n ok"
done
reuse_line "made 3 ok"
if [ "$(tr -d '\r' <"$work/reuse.out" | grep -cx 'alive 1')" = 3 ] &&
   [ "$(tr -d '\r' <"$work/reuse.out" | grep -cx 'gone 1')" = 2 ] &&
   [ "$(tr -d '\r' <"$work/reuse.out" | grep -cx 'destroyed ticket')" = 4 ] && [ "${code:-}" = 0 ]; then
  pass "reuse: each window made anew is alive, each closed one gone, and the program ends with 0"
else
  fail "reuse: windows made anew (code '${code:-running}'): $(cat "$work/reuse.out")"
fi

echo "== Windows ending the session"
"$wine" "$bin/kv_win_shell_check.exe" endsession >"$work/endsession.out" 2>&1 &
end_app=$!
pids+=($end_app)
wait_end "$end_app" 30
if [ "${code:-}" = 0 ] && tr -d '\r' <"$work/endsession.out" | grep -qx 'final step' &&
   ! grep -q 'exit handler' "$work/endsession.out"; then
  pass "the session's end takes the way out but starts no update installer"
else
  fail "the session's end takes the way out but starts no update installer (code '${code:-running}'): $(cat "$work/endsession.out")"
fi

echo "== yes/no dialog"
for button in yes no; do
  "$wine" "$bin/kv_win_shell_check.exe" dialog >"$work/dialog.out" 2>&1 &
  dialog_app=$!
  pids+=($dialog_app)
  wait_line "$work/dialog.out" '^asked' 30
  probe "Kelvora update" "$button" 20 >"$work/question.txt" 2>/dev/null
  if wait_line "$work/dialog.out" "^answer $button" 10 && grep -q 'Install the new version now?' "$work/question.txt"; then
    pass "the dialog answers $button"
  else
    fail "the dialog answers $button: $(cat "$work/dialog.out")"
  fi
  wait_end "$dialog_app" 10
done

finish
echo "win_shell: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
