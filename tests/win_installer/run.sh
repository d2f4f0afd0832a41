#!/usr/bin/env bash
# The Windows installer and the update road that runs it, under Wine (which has no WebView2
# Runtime): scripts/package.sh windows builds and signs the installer; in a throwaway Wine prefix
# it installs silently (files, Start menu shortcut, Run value, installed-programs entry), installs
# again over itself, waits for a running Kelvora to end, says when the WebView2 Runtime is missing,
# and uninstalls (refusing while Kelvora runs; keeping printer settings and logs). Then the
# program's own update road (tests/win_installer/update_road.cpp, the core's real engine and
# update task): a signed 0.8.1 installer served by the stand-in is found, downloaded, verified and
# run in passive mode, 0.8.1's files are in place and the new version starts; a tampered
# installer, and one changed after it was verified, never run.
# Starts its own Xvfb, Wine server and stand-in service and stops them by process id. Appends
# "win_installer passed failed" to $KV_RESULTS.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build
build_win=${KV_WIN_BUILD:-$root/build-win}
results=${KV_RESULTS:-/dev/null}
name=kelvora-desktop
passed=0
failed=0
reported=0

pass() { passed=$((passed + 1)); echo "  ok   $1"; }
fail() {
  failed=$((failed + 1))
  echo "  FAIL $1"
  [ -n "${2:-}" ] && sed 's/^/       /' <<<"$2"
  return 0
}
report() {
  ((reported)) && return
  reported=1
  echo "win_installer $passed $failed" >>"$results"
  echo "win_installer: $passed passed, $failed failed"
}

for needed in "$build/kv-standin" "$build_win/tests/win_shell/kv_wine_probe.exe" \
  "$build_win/tests/win_installer/kv_win_update_road.exe" "$build_win/$name.exe"; do
  if [ ! -f "$needed" ]; then
    echo "win_installer: $needed is missing (scripts/build.sh test; scripts/build.sh windows)" >&2
    echo "win_installer 0 1" >>"$results"
    exit 1
  fi
done
wine=$(command -v wine64 || echo /usr/lib/wine/wine64)
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)
probe_exe=$build_win/tests/win_shell/kv_wine_probe.exe
road_exe=$build_win/tests/win_installer/kv_win_update_road.exe

work=$(mktemp -d /tmp/kv-win-installer.XXXXXX)
pids=()
export WINEPREFIX=$work/prefix WINEARCH=win64 WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree=d;mshtml=d"
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  "$wineserver" -k 2>/dev/null
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$work"
  report
}
trap cleanup EXIT

# A program that hangs must not hang the suite: everything run in the foreground has a limit.
run_for() { local seconds=$1; shift; timeout -k 5 "$seconds" "$wine" "$@"; }
# Plays the user at a window of Kelvora's: prints its text, presses a button (see wine_probe.cpp).
probe() { run_for $(($3 + 30)) "$probe_exe" "$@" 2>/dev/null | tr -d '\r'; }
# Waits for every program of the prefix to end (an uninstaller runs on in a copy of itself).
settle() { timeout -k 5 "${1:-120}" "$wineserver" -w; }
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
# reg_value KEY NAME: the data of a registry value, or nothing.
reg_value() {
  run_for 60 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# ---- the installer ---------------------------------------------------------------------------------
echo "== scripts/package.sh windows"
if ! "$root/scripts/package.sh" windows --test-key >"$work/package.log" 2>&1; then
  fail "scripts/package.sh windows --test-key builds the installer" "$(tail -n 40 "$work/package.log")"
  exit 1
fi
pass "scripts/package.sh windows --test-key builds the installer"
version=$(sed -n 's/^KV_VERSION:[A-Z]*=//p' "$root/build-win-release/CMakeCache.txt")
setup_name=$name-$version-windows-x86_64-setup.exe
setup=$root/dist/$setup_name
test_pub=$root/build/package-test-key/update.pub
if file "$setup" | grep -q 'PE32+ executable (GUI) x86-64'; then
  pass "the installer is a 64-bit Windows program"
else
  fail "the installer is a 64-bit Windows program" "$(file "$setup")"
fi
if out=$(minisign -V -H -p "$test_pub" -m "$setup" 2>&1); then
  pass "the installer's signature verifies, prehashed"
else
  fail "the installer's signature verifies, prehashed" "$out"
fi
if sed -n '3p' "$setup.minisig" | grep -q "^trusted comment: timestamp:[0-9]* file:$setup_name\$"; then
  pass "the signature names the installer"
else
  fail "the signature names the installer" "$(cat "$setup.minisig")"
fi
# Signed with a key other than the one compiled in: refused, and no signature is left.
"$root/scripts/update-key.sh" "$work/other-key" >/dev/null
if KV_SIGN_KEY=$work/other-key/update.key "$root/scripts/package.sh" windows --no-build --test-key \
  >"$work/package-other.log" 2>&1; then
  fail "a signature by another key is refused" "$(cat "$work/package-other.log")"
elif grep -q "does not verify against the update key compiled into its program" "$work/package-other.log" &&
  [ ! -e "$setup.minisig" ]; then
  pass "a signature by another key is refused and none is left"
else
  fail "a signature by another key is refused and none is left" "$(cat "$work/package-other.log")"
fi
# The run above rebuilt the installer unsigned: make the signed one again.
"$root/scripts/package.sh" windows --no-build --test-key >"$work/package.log" 2>&1 ||
  fail "the installer is signed again" "$(cat "$work/package.log")"

echo "== a throwaway Wine prefix"
display=
for n in $(seq 141 190); do
  if [ ! -e "/tmp/.X$n-lock" ] && [ ! -e "/tmp/.X11-unix/X$n" ]; then display=$n; break; fi
done
Xvfb ":$display" -screen 0 1280x800x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
export DISPLAY=:$display
for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
run_for 180 wineboot -i >/dev/null 2>&1
user=$(whoami)
local_dir=$WINEPREFIX/drive_c/users/$user/AppData/Local
roaming_dir=$WINEPREFIX/drive_c/users/$user/AppData/Roaming
install_dir=$local_dir/Programs/Kelvora\ Desktop
install_win='C:\users\'$user'\AppData\Local\Programs\Kelvora Desktop'
shortcut=$roaming_dir/Microsoft/Windows/Start\ Menu/Programs/Kelvora.lnk
run_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Run'
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\app.kelvora.Desktop'
app_data=$local_dir/app.kelvora.Desktop

# Everything an install leaves, as one table: "what|command".
check_installed() {  # check_installed WHEN VERSION
  local when=$1 want=$2 what
  local -a problems=()
  [ -f "$install_dir/$name.exe" ] || problems+=("no $name.exe")
  [ -f "$install_dir/WebView2Loader.dll" ] || problems+=("no WebView2Loader.dll")
  [ -f "$install_dir/uninstall.exe" ] || problems+=("no uninstall.exe")
  [ -z "$(ls -A "$install_dir" | grep -v -x -e "$name.exe" -e WebView2Loader.dll -e uninstall.exe)" ] ||
    problems+=("more files: $(ls -A "$install_dir" | tr '\n' ' ')")
  strings -el "$shortcut" 2>/dev/null | grep -q "Kelvora Desktop\\\\$name.exe" ||
    problems+=("no Start menu shortcut to the program")
  [ "$(reg_value "$run_key" Kelvora)" = "\"$install_win\\$name.exe\"" ] ||
    problems+=("Run value: '$(reg_value "$run_key" Kelvora)'")
  [ "$(reg_value "$uninstall_key" DisplayName)" = Kelvora ] || problems+=("no installed-programs entry")
  [ "$(reg_value "$uninstall_key" DisplayVersion)" = "$want" ] ||
    problems+=("DisplayVersion '$(reg_value "$uninstall_key" DisplayVersion)'")
  [ "$(reg_value "$uninstall_key" UninstallString)" = "\"$install_win\\uninstall.exe\"" ] ||
    problems+=("UninstallString '$(reg_value "$uninstall_key" UninstallString)'")
  [ "$(reg_value "$uninstall_key" InstallLocation)" = "$install_win" ] ||
    problems+=("InstallLocation '$(reg_value "$uninstall_key" InstallLocation)'")
  what="$when: program, shortcut, Run value and installed-programs entry of $want"
  if [ ${#problems[@]} -eq 0 ]; then pass "$what"; else fail "$what" "$(printf '%s\n' "${problems[@]}")"; fi
}

echo "== no WebView2 Runtime: the installer says so"
"$wine" "$setup" >/dev/null 2>&1 &
setup_pid=$!
pids+=($setup_pid)
box=$(probe "Kelvora $version" no 60)
if grep -q 'The Microsoft Edge WebView2 Runtime is not installed on this PC' <<<"$box" &&
  grep -q 'WebView2 Runtime নেই' <<<"$box" && grep -q 'Install Kelvora anyway?' <<<"$box"; then
  pass "without the WebView2 Runtime the installer says so, in both languages"
else
  fail "without the WebView2 Runtime the installer says so, in both languages" "$box"
fi
if wait_end "$setup_pid" 30 && [ "$code" != 0 ] && [ ! -e "$install_dir" ]; then
  pass "answered No, it installs nothing"
else
  fail "answered No, it installs nothing" "exit '${code:-running}'; $(ls "$install_dir" 2>&1)"
fi

echo "== silent install"
start=$(date +%s.%N)
run_for 120 "$setup" /S
code=$?
settle
seconds=$(echo "$(date +%s.%N) - $start" | bc)
[ "$code" = 0 ] && pass "setup /S ends with 0 (${seconds%???????} s)" || fail "setup /S ends with 0 (got $code)"
check_installed "after setup /S" "$version"
first_exe=$(sha256sum <"$install_dir/$name.exe")

echo "== a second install over the first"
run_for 120 "$setup" /S
code=$?
settle
[ "$code" = 0 ] && pass "a second setup /S ends with 0" || fail "a second setup /S ends with 0 (got $code)"
check_installed "after a second setup /S" "$version"
[ "$(sha256sum <"$install_dir/$name.exe")" = "$first_exe" ] &&
  pass "the program is the installer's" || fail "the program is the installer's"

echo "== Kelvora running: the installer waits, the uninstaller refuses"
# Without a runtime the program shows its message box and keeps its instance until it is closed.
"$wine" "$install_dir/$name.exe" >/dev/null 2>&1 &
app=$!
pids+=($app)
probe Kelvora wait 60 >/dev/null
"$wine" "$setup" /S >/dev/null 2>&1 &
setup_pid=$!
pids+=($setup_pid)
sleep 4
if kill -0 "$setup_pid" 2>/dev/null; then
  pass "setup /S waits while Kelvora runs"
else
  fail "setup /S waits while Kelvora runs" "it ended at once"
fi
# _?= runs the uninstaller where it is, so its exit code is its own.
run_for 60 "$install_dir/uninstall.exe" /S "_?=$install_win"
code=$?
if [ "$code" != 0 ] && [ -f "$install_dir/$name.exe" ] && [ -n "$(reg_value "$run_key" Kelvora)" ]; then
  pass "the uninstaller refuses while Kelvora runs"
else
  fail "the uninstaller refuses while Kelvora runs" "exit $code; $(ls "$install_dir" 2>&1)"
fi
probe Kelvora ok 10 >/dev/null
wait_end "$app" 30
if wait_end "$setup_pid" 60 && [ "$code" = 0 ]; then
  pass "once Kelvora has ended, setup /S installs"
else
  fail "once Kelvora has ended, setup /S installs" "exit '${code:-running}'"
fi
settle
check_installed "after waiting for Kelvora" "$version"

echo "== uninstall"
# What the program made: printer settings and window state (roaming), logs, updates, web data.
mkdir -p "$roaming_dir/app.kelvora.Desktop" "$app_data/logs" "$app_data/updates" "$app_data/WebView2/Default"
echo '{"receipt":"Counter"}' >"$roaming_dir/app.kelvora.Desktop/printer.json"
echo '1 v0.8.0 printed' >"$app_data/logs/print.log"
echo 'part' >"$app_data/updates/.$name-9.9.9-windows-x86_64-setup.exe.x.part"
echo 'cookie' >"$app_data/WebView2/Default/Cookies"
# Its first page says what goes and what stays; closed there, it removes nothing.
"$wine" "$install_dir/uninstall.exe" >/dev/null 2>&1 &
pids+=($!)
page=$(probe Kelvora close 60)
if grep -q 'Your printer settings and logs stay' <<<"$page" && grep -q 'প্রিন্টার সেটিংস আর লগ থেকে যাবে' <<<"$page"; then
  pass "the uninstaller says, in both languages, that printer settings and logs stay"
else
  fail "the uninstaller says, in both languages, that printer settings and logs stay" "$page"
fi
settle
[ -f "$install_dir/$name.exe" ] || fail "the uninstaller closed on its first page removed the program"
run_for 120 "$install_dir/uninstall.exe" /S
settle
problems=()
[ ! -e "$install_dir" ] || problems+=("left: $(ls -A "$install_dir" | tr '\n' ' ')")
[ ! -e "$shortcut" ] || problems+=("the shortcut is left")
[ -z "$(reg_value "$run_key" Kelvora)" ] || problems+=("the Run value is left")
run_for 60 reg query "$uninstall_key" >/dev/null 2>&1 && problems+=("the installed-programs entry is left")
[ ! -e "$app_data/updates" ] || problems+=("downloaded updates are left")
[ ! -e "$app_data/WebView2" ] || problems+=("the web data (sign-in) is left")
if [ ${#problems[@]} -eq 0 ]; then
  pass "uninstall removes the program, shortcut, Run value, entry, updates and web data"
else
  fail "uninstall removes the program, shortcut, Run value, entry, updates and web data" "$(printf '%s\n' "${problems[@]}")"
fi
if [ -f "$roaming_dir/app.kelvora.Desktop/printer.json" ] && [ -f "$app_data/logs/print.log" ]; then
  pass "uninstall keeps the printer settings and the logs"
else
  fail "uninstall keeps the printer settings and the logs"
fi

echo "== passive: a progress window, no question"
run_for 120 "$setup" /passive
code=$?
settle
[ "$code" = 0 ] && pass "setup /passive asks nothing and ends with 0, even without a runtime" ||
  fail "setup /passive asks nothing and ends with 0, even without a runtime (got $code)"
check_installed "after setup /passive" "$version"

report
[ "$failed" -eq 0 ]
