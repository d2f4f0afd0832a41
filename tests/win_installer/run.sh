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
root=$(CDPATH='' cd -- "$(dirname -- "$0")/../.." && pwd)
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

# Always through the build, so a stale cross build never stands in for the code under test
# (nothing to do costs a second).
"$root/scripts/build.sh" windows >/dev/null || { echo "win_installer 0 1" >>"$results"; exit 1; }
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
# Seconds since `start` (date +%s.%N), to one decimal: figures for the report, never judged.
since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }
# reg_value KEY NAME: the data of a registry value, or nothing.
reg_value() {
  run_for 60 reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' |
    sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}

# Each part's start, with the seconds the suite has run so far (for the report, never judged).
suite_start=$(date +%s.%N)
section() { echo "== $1 ($(since "$suite_start") s)"; }

# ---- the installer ---------------------------------------------------------------------------------
section "scripts/package.sh windows"
if ! "$root/scripts/package.sh" windows --test-build >"$work/package.log" 2>&1; then
  fail "scripts/package.sh windows --test-build packs the installer" "$(tail -n 40 "$work/package.log")"
  exit 1
fi
pass "scripts/package.sh windows --test-build packs the installer"
version=$(sed -n 's/^KV_VERSION:[A-Z]*=//p' "$build_win/CMakeCache.txt")
setup_name=$name-$version-windows-x86_64-setup.exe
setup=$root/dist/$setup_name
test_pub=$build/standin/update.pub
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
if KV_SIGN_KEY=$work/other-key/update.key "$root/scripts/package.sh" windows --test-build \
  >"$work/package-other.log" 2>&1; then
  fail "a signature by another key is refused" "$(cat "$work/package-other.log")"
elif grep -q "does not verify against the update key compiled into its program" "$work/package-other.log" &&
  [ ! -e "$setup.minisig" ]; then
  pass "a signature by another key is refused and none is left"
else
  fail "a signature by another key is refused and none is left" "$(cat "$work/package-other.log")"
fi
# The run above rebuilt the installer unsigned: make the signed one again.
"$root/scripts/package.sh" windows --test-build >"$work/package.log" 2>&1 ||
  fail "the installer is signed again" "$(cat "$work/package.log")"

section "a throwaway Wine prefix"
# shellcheck source=../xvfb.sh
source "$root/tests/xvfb.sh"
kv_xvfb_start "$work/xvfb.log" 1280x800x24 || { fail "Xvfb starts"; exit 1; }
pids+=("$KV_XVFB_PID")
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

section "no WebView2 Runtime: the installer says so"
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

section "silent install"
start=$(date +%s.%N)
run_for 120 "$setup" /S
code=$?
settle
seconds=$(since "$start")
[ "$code" = 0 ] && pass "setup /S ends with 0 ($seconds s)" || fail "setup /S ends with 0 (got $code)"
check_installed "after setup /S" "$version"
first_exe=$(sha256sum <"$install_dir/$name.exe")

section "a second install over the first"
run_for 120 "$setup" /S
code=$?
settle
[ "$code" = 0 ] && pass "a second setup /S ends with 0" || fail "a second setup /S ends with 0 (got $code)"
check_installed "after a second setup /S" "$version"
[ "$(sha256sum <"$install_dir/$name.exe")" = "$first_exe" ] &&
  pass "the program is the installer's" || fail "the program is the installer's"

section "Kelvora running: the installer waits, the uninstaller refuses"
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
# _?= runs the uninstaller where it is, so its exit code is its own. The folder must follow it
# unquoted, and Wine quotes an argument with a space: its short form has none.
short_win=$(run_for 30 winepath -s "$install_win" 2>/dev/null | tr -d '\r')
run_for 60 "$install_dir/uninstall.exe" /S "_?=$short_win"
code=$?
if [ "$code" != 0 ] && [ -f "$install_dir/$name.exe" ] && [ -n "$(reg_value "$run_key" Kelvora)" ]; then
  pass "the uninstaller refuses while Kelvora runs"
else
  fail "the uninstaller refuses while Kelvora runs" "exit $code (in $short_win); $(ls "$install_dir" 2>&1)"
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

section "uninstall"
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

section "passive: a progress window, no question"
run_for 120 "$setup" /passive
code=$?
settle
[ "$code" = 0 ] && pass "setup /passive asks nothing and ends with 0, even without a runtime" ||
  fail "setup /passive asks nothing and ends with 0, even without a runtime (got $code)"
check_installed "after setup /passive" "$version"

# ---- the update road -------------------------------------------------------------------------------
# 0.8.1's installer, signed with the key the test build trusts and served by the stand-in. Its
# program is the test build's, so that its files in place show which installer ran.
section "the update road: a signed 0.8.1 installer from the stand-in"
new_version=0.8.1
new_name=$name-$new_version-windows-x86_64-setup.exe
downloads=$work/downloads
mkdir -p "$downloads" "$work/program-$new_version"
cp "$build_win/$name.exe" "$build_win/WebView2Loader.dll" "$work/program-$new_version/"
x86_64-w64-mingw32-strip --strip-unneeded "$work/program-$new_version/$name.exe"
new_exe=$(sha256sum <"$work/program-$new_version/$name.exe")
start=$(date +%s.%N)
makensis -V2 -INPUTCHARSET UTF8 -DVERSION=$new_version -DVI_VERSION=$new_version.0 \
  -DPROGRAM="$work/program-$new_version" -DICON="$root/icons/icon.ico" \
  -DOUTFILE="$downloads/$new_name" "$root/packaging/windows/installer.nsi" >"$work/makensis.log" 2>&1 ||
  fail "makensis builds the 0.8.1 installer" "$(cat "$work/makensis.log")"
echo "  (makensis: $(since "$start") s)"
sign() {  # sign FILE NAME: the signature file in Base64 (as the manifest carries it), its trusted comment naming NAME
  minisign -S -s "$build/standin/update.key" -m "$1" -x "$work/sig" -t "timestamp:$(date +%s) file:$2" >/dev/null &&
    base64 -w0 "$work/sig"
}
signature=$(sign "$downloads/$new_name" "$new_name")
port=$(sed -n 's/^KV_SERVICE_PORT:[A-Z]*=//p' "$build_win/CMakeCache.txt")
publish() {  # publish SIGNATURE: the manifest offering 0.8.1 with that signature
  python3 -c 'import json, sys
print(json.dumps({"version": sys.argv[1], "platforms": {"windows-x86_64": {"url": sys.argv[2], "signature": sys.argv[3]}}}))' \
    "$new_version" "https://localhost:$port/downloads/desktop/$new_name" "$1" >"$downloads/update.json"
}
publish "$signature"

secret=$(head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n')
printf '%s' "$secret" >"$work/secret"
"$build/kv-standin" --port "$port" --cert "$build/standin/server.pem" --key "$build/standin/server.key" \
  --secret-file "$work/secret" --downloads "$downloads" >"$work/standin.log" 2>&1 &
pids+=($!)
for _ in $(seq 100); do grep -q "listening on" "$work/standin.log" && break; sleep 0.1; done
grep -q "listening on" "$work/standin.log" || fail "the stand-in starts" "$(cat "$work/standin.log")"

state_win='C:\users\'$user'\AppData\Local\app.kelvora.Desktop'
update_log=$app_data/logs/update.log
# road SCENARIO: one update cycle of the program's own updater (update_road.cpp), as the installed
# program. The installer it starts runs on; the caller waits for it (settle).
road() {
  rm -f "$update_log"
  # Into a file, not a pipe: the installer and the version it starts inherit the output under
  # Wine, and a pipe would stay open until they end.
  run_for 120 "$road_exe" "$state_win" "$install_win\\$name.exe" "$1" >"$work/road-$1.raw" 2>&1
  tr -d '\r' <"$work/road-$1.raw" >"$work/road-$1.out"
}
installed_version() { reg_value "$uninstall_key" DisplayVersion; }

# Yes: verified, handed to the installer in passive mode with a restart; this process is asked to
# end (never to start itself); the installer puts 0.8.1 in place and starts it.
run_for 120 "$setup" /S
settle
road yes
out=$(cat "$work/road-yes.out")
if grep -qx "asked" <<<"$out" && grep -qx "log: downloaded [0-9]* bytes" <<<"$out" &&
  grep -qx "log: installer started" <<<"$out" && grep -qx "exit asked 0" <<<"$out" &&
  ! grep -q "call: restart" <<<"$out"; then
  pass "Yes: the downloaded installer is verified and started, and Kelvora is asked to end"
else
  fail "Yes: the downloaded installer is verified and started, and Kelvora is asked to end" "$out"
fi
# The new version starts: without a runtime it shows its box, which is closed here.
box=$(probe Kelvora ok 90)
settle
if [ -n "$box" ]; then pass "after the install the new version starts"; else fail "after the install the new version starts"; fi
problems=()
[ "$(installed_version)" = "$new_version" ] || problems+=("DisplayVersion '$(installed_version)'")
[ "$(sha256sum <"$install_dir/$name.exe")" = "$new_exe" ] || problems+=("the program is not 0.8.1's")
[ -z "$(ls -A "$install_dir" | grep -v -x -e "$name.exe" -e WebView2Loader.dll -e uninstall.exe)" ] ||
  problems+=("more files: $(ls -A "$install_dir" | tr '\n' ' ')")
[ "$(reg_value "$run_key" Kelvora)" = "\"$install_win\\$name.exe\"" ] || problems+=("Run value '$(reg_value "$run_key" Kelvora)'")
grep -q "^[0-9]* v$new_version installed\$" "$update_log" || problems+=("update.log: $(cat "$update_log")")
if [ ${#problems[@]} -eq 0 ]; then
  pass "0.8.1's files are in place (program, entry, Run value) and the installer logged it"
else
  fail "0.8.1's files are in place (program, entry, Run value) and the installer logged it" "$(printf '%s\n' "${problems[@]}")"
fi

# The exit: No, then the install the application's exit runs: the installer, without a restart.
run_for 120 "$setup" /S
settle
road exit
settle
out=$(cat "$work/road-exit.out")
if grep -qx "log: answer: later" <<<"$out" && grep -qx "log: installer started" <<<"$out" &&
  ! grep -q "exit asked" <<<"$out" && [ "$(installed_version)" = "$new_version" ] &&
  [ "$(sha256sum <"$install_dir/$name.exe")" = "$new_exe" ]; then
  pass "No, then the exit: the installer puts 0.8.1 in place"
else
  fail "No, then the exit: the installer puts 0.8.1 in place" "$out; DisplayVersion '$(installed_version)'"
fi

# Tampered: one byte of the installer changed on the stand-in. Refused at the download, never run.
run_for 120 "$setup" /S
settle
cp "$downloads/$new_name" "$work/genuine.exe"
python3 - "$downloads/$new_name" <<'PY'
import sys
with open(sys.argv[1], "r+b") as f:
    f.seek(4096)
    b = f.read(1)
    f.seek(4096)
    f.write(bytes([b[0] ^ 1]))
PY
road yes
settle
out=$(cat "$work/road-yes.out")
if grep -q "^log: error: .*signature" <<<"$out" && ! grep -qx "asked" <<<"$out" &&
  ! grep -q "installer started" <<<"$out" && [ "$(installed_version)" = "$version" ] &&
  [ "$(sha256sum <"$install_dir/$name.exe")" = "$first_exe" ] &&
  [ -z "$(ls -A "$app_data/updates" 2>/dev/null)" ]; then
  pass "a tampered installer is refused at the download: nothing kept, nothing run"
else
  fail "a tampered installer is refused at the download: nothing kept, nothing run" "$out; DisplayVersion '$(installed_version)'; updates: $(ls -A "$app_data/updates" 2>&1)"
fi
cp "$work/genuine.exe" "$downloads/$new_name"

# Changed after it was verified: the kept installer altered while it waits for the answer. The
# install checks it again from the file it opens, and runs nothing.
road tamper
settle
out=$(cat "$work/road-tamper.out")
if grep -qx "asked" <<<"$out" && grep -q "^log: install error: .*signature" <<<"$out" &&
  ! grep -q "installer started" <<<"$out" && ! grep -q "exit asked" <<<"$out" &&
  [ "$(installed_version)" = "$version" ] && [ "$(sha256sum <"$install_dir/$name.exe")" = "$first_exe" ]; then
  pass "an installer changed after its check is refused before it runs"
else
  fail "an installer changed after its check is refused before it runs" "$out; DisplayVersion '$(installed_version)'"
fi

# Another version's genuine installer offered as 0.8.1: its signature names another file.
other_sig=$(sign "$downloads/$new_name" "$name-0.9.9-windows-x86_64-setup.exe")
publish "$other_sig"
road yes
settle
out=$(cat "$work/road-yes.out")
if grep -q "^log: error: the update's signature was made for $name-0.9.9-windows-x86_64-setup.exe" <<<"$out" &&
  ! grep -qx "asked" <<<"$out" && [ "$(installed_version)" = "$version" ]; then
  pass "an installer signed for another file is refused"
else
  fail "an installer signed for another file is refused" "$out"
fi
publish "$signature"

report
[ "$failed" -eq 0 ]
