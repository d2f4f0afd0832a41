#!/usr/bin/env bash
# Package suite: builds both release forms (scripts/package.sh), checks them with lintian,
# desktop-file-validate and appstreamcli, installs the .deb with apt-get on this machine and the
# per-user archive with install.sh into throwaway homes, starts each installed program from its
# menu and autostart entries on a private desktop, sees its window and its local offline page (a
# release build talks to the real service, unreachable here), and removes both again.
# Appends "package <passed> <failed>" to $KV_RESULTS.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
id=app.kelvora.Desktop
name=kelvora-desktop
# The offline screen's amber tile (ui/app.css): no other local screen shows this colour.
offline_colour=fef3c7
offline_min=2000

passed=0
failed=0
reported=0
report() {
  ((reported)) && return
  reported=1
  echo "package $passed $failed" >>"${KV_RESULTS:-/dev/null}"
  echo "package: $passed passed, $failed failed"
}
ok() {
  passed=$((passed + 1))
  echo "ok - $1"
}
bad() {
  failed=$((failed + 1))
  echo "FAIL - $1"
  [ -n "${2:-}" ] && sed 's/^/    /' <<<"$2"
  return 0
}
check() {  # check NAME COMMAND...: passes when COMMAND succeeds
  local what=$1 out
  shift
  if out=$("$@" 2>&1); then ok "$what"; else bad "$what" "$out"; fi
}

work=$(mktemp -d /tmp/kv-package.XXXXXX)
chmod 755 "$work"
app_pids=()
deb_installed=0
cleanup() {
  local pid
  for pid in "${app_pids[@]}"; do kill "$pid" 2>/dev/null; done
  if ((deb_installed)); then
    apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$name" >/dev/null 2>&1
  fi
  kv_desktop_stop 2>/dev/null
  rm -rf "$work"
  report
}
trap cleanup EXIT

# shellcheck source=tests/e2e/desktop.sh
source "$root/tests/e2e/desktop.sh"

# ---- build ---------------------------------------------------------------------------------------
# A release build needs the makers' update key; without one, and with the public test key that
# was once the default, configuring fails and says why.
for case in "no key|" "a well-known test key|RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3"; do
  what=${case%%|*}
  key=${case#*|}
  if out=$(cmake -S "$root" -B "$work/configure-${what// /-}" -DKV_BUILD_KIND=release \
    -DKV_TESTS=OFF -DKV_UPDATE_PUBKEY="$key" 2>&1); then
    bad "a release build with $what does not configure" "$out"
  elif grep -q "KV_UPDATE_PUBKEY" <<<"$out" && grep -q "makers' " <<<"$out"; then
    ok "a release build with $what does not configure"
  else
    bad "a release build with $what does not configure" "$out"
  fi
done

# The archive is the update package, signed when it is made with this checkout's test key.
if ! "$root/scripts/package.sh" --test-key >"$work/package.log" 2>&1; then
  bad "scripts/package.sh builds both forms" "$(tail -n 40 "$work/package.log")"
  exit 1
fi
ok "scripts/package.sh builds both forms"
cat "$work/package.log"
sign_pub="$root/build/package-test-key/update.pub"
deb=$(ls "$root"/dist/${name}_*_amd64.deb | head -n1)
archive=$(ls "$root"/dist/$name-*-linux-x86_64.tar.gz | head -n1)
version=$(dpkg-deb -f "$deb" Version)

# ---- the .deb's contents -------------------------------------------------------------------------
mkdir -p "$work/deb"
dpkg-deb -x "$deb" "$work/deb"
lint=$(lintian --tag-display-limit 0 "$deb" 2>&1)
if grep -q '^E:' <<<"$lint"; then bad "lintian finds no error" "$lint"; else ok "lintian finds no error"; fi
[ -n "$lint" ] && sed 's/^/    lintian: /' <<<"$lint"
for entry in usr/share/applications/$id.desktop etc/xdg/autostart/$id.desktop; do
  check "desktop-file-validate /$entry" desktop-file-validate "$work/deb/$entry"
done
check "appstreamcli validate (metadata)" \
  appstreamcli validate --no-net --pedantic "$work/deb/usr/share/metainfo/$id.metainfo.xml"

depends=$(dpkg-deb -f "$deb" Depends)
for want in libwebkit2gtk-4.1-0 libgtk-3-0 libcups2 libcurl4 ca-certificates; do
  if grep -qE "(^|, )$want( |,|$)" <<<"$depends"; then ok "the .deb depends on $want"
  else bad "the .deb depends on $want" "Depends: $depends"; fi
done
# The Printers page's section icons are colour emoji: without such a font they show as boxes.
recommends=$(dpkg-deb -f "$deb" Recommends)
for want in cups fonts-noto-core fonts-noto-color-emoji; do
  if grep -qE "(^|, )$want( |,|$)" <<<"$recommends"; then ok "the .deb recommends $want"
  else bad "the .deb recommends $want" "Recommends: $recommends"; fi
done
for size in 32x32 128x128 256x256; do
  f="$work/deb/usr/share/icons/hicolor/$size/apps/$id.png"
  if [ -f "$f" ] && file "$f" | grep -q "${size/x/ x },"; then ok "the .deb's $size icon is ${size}"
  else bad "the .deb's $size icon is ${size}" "$(file "$f" 2>&1)"; fi
done

# ---- the archive's contents ----------------------------------------------------------------------
check "the archive's signature verifies, prehashed" minisign -V -H -p "$sign_pub" -m "$archive"
check "the signature names the archive" sh -c \
  "minisign -V -p '$sign_pub' -m '$archive' | grep -q 'file:$(basename "$archive")'"
cp "$archive" "$work/tampered.tar.gz"
cp "$archive.minisig" "$work/tampered.tar.gz.minisig"
printf 'x' >>"$work/tampered.tar.gz"
if minisign -V -p "$sign_pub" -m "$work/tampered.tar.gz" >/dev/null 2>&1; then
  bad "a changed archive fails the signature"
else
  ok "a changed archive fails the signature"
fi

# Signed with a key the program does not trust: package.sh fails and leaves no signature.
minisign -G -W -p "$work/other.pub" -s "$work/other.key" >/dev/null 2>&1
if out=$(KV_SIGN_KEY="$work/other.key" "$root/scripts/package.sh" --no-build 2>&1); then
  bad "package.sh refuses a signature by another key" "$out"
elif grep -q "does not verify against the update key compiled into its program" <<<"$out" &&
  [ ! -e "$archive.minisig" ]; then
  ok "package.sh refuses a signature by another key"
else
  bad "package.sh refuses a signature by another key" "$out; $(ls "$root/dist")"
fi
tops=$(tar -tzf "$archive" | cut -d/ -f1 | sort -u)
check "the archive holds one folder $name-$version" test "$tops" = "$name-$version"
for f in install.sh $name webext/kv_webext.so share/applications/$id.desktop; do
  check "the archive holds $f" sh -c "tar -tzf '$archive' | grep -qx '$name-$version/$f'"
done

# Neither form may carry a path of the machine that built it: it runs from where it is installed.
build_paths() {
  local f
  for f in "$@"; do
    grep -c -a -F -e "$root/" "$f" && return 1
  done
  return 0
}
mkdir -p "$work/tar"
tar -xzf "$archive" -C "$work/tar"
check "the archive's program trusts the key it was packaged with" \
  grep -q -a -F -e "$(base64 -w0 "$sign_pub")" "$work/tar/$name-$version/$name"
check "no build path in the installed programs" build_paths \
  "$work/deb/usr/lib/$name/$name" "$work/deb/usr/lib/$name/webext/kv_webext.so" \
  "$work/tar/$name-$version/$name" "$work/tar/$name-$version/webext/kv_webext.so"
check "the .deb's build has no updater, the archive's has one" sh -c \
  "grep -q 'updater_enabled = 0;' '$root/build-deb/generated/base/config.hpp' &&
   grep -q 'updater_enabled = 1;' '$root/build-release/generated/base/config.hpp'"

# ---- running an installed program ----------------------------------------------------------------
# The service must be unreachable whatever network this machine has: the program's HTTPS goes
# through a loopback port that nothing listens on.
closed_port=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
unreachable=(https_proxy="http://127.0.0.1:$closed_port" HTTPS_PROXY="http://127.0.0.1:$closed_port")
kv_desktop_start || { bad "the private desktop starts"; exit 1; }
trap cleanup EXIT  # kv_desktop_start sets its own; cleanup stops the desktop too

# launch_entry LABEL HOME ENTRY [ENV...]: starts ENTRY (a desktop file) the way a menu or the
# session does, in a home of its own; sets app_pid, app_err.
launch_entry() {
  local label=$1 home=$2 entry=$3
  shift 3
  app_err="$work/$label.err"
  app_pid=''
  env HOME="$home" XDG_CONFIG_HOME="$home/.config" XDG_DATA_HOME="$home/.local/share" \
    XDG_CACHE_HOME="$home/.cache" XDG_STATE_HOME="$home/.local/state" "${unreachable[@]}" "$@" \
    gio launch "$entry" >"$work/$label.out" 2>"$app_err"
  local win tries=200
  while ((tries-- > 0)); do
    win=$(xdotool search --onlyvisible --name '^Kelvora$' 2>/dev/null | head -n1)
    if [ -n "$win" ]; then
      app_pid=$(xdotool getwindowpid "$win" 2>/dev/null)
      [ -n "$app_pid" ] && break
    fi
    sleep 0.1
  done
  [ -n "$app_pid" ] && app_pids+=("$app_pid")
}

stop_app() {
  [ -n "${app_pid:-}" ] || return 0
  kill "$app_pid" 2>/dev/null
  local tries=100
  while ((tries-- > 0)) && kill -0 "$app_pid" 2>/dev/null; do sleep 0.1; done
  kill -9 "$app_pid" 2>/dev/null
  # Its web processes go with it; wait until its window is gone from the screen as well.
  tries=50
  while ((tries-- > 0)) && xdotool search --onlyvisible --name '^Kelvora$' >/dev/null 2>&1; do
    sleep 0.1
  done
  app_pid=''
}

# expect_running LABEL EXPECTED_EXE: the window is up, the offline page shows, the program runs
# from EXPECTED_EXE and found its web extension there.
expect_running() {
  local label=$1 exe=$2
  if [ -z "$app_pid" ]; then
    bad "$label: its window shows" "$(cat "$app_err" 2>/dev/null)"
    return
  fi
  ok "$label: its window shows"
  local got
  got=$(readlink "/proc/$app_pid/exe")
  if [ "$got" = "$exe" ]; then ok "$label: it runs from $exe"; else bad "$label: it runs from $exe" "it runs $got"; fi
  local count
  if count=$(/usr/bin/python3 "$here/screen.py" wait "$offline_colour" "$offline_min" 30); then
    ok "$label: its local offline page shows"
  else
    bad "$label: its local offline page shows" "offline tile pixels: $count"
  fi
  if grep -q "web process extension not found" "$app_err"; then
    bad "$label: it finds its web extension" "$(cat "$app_err")"
  else
    ok "$label: it finds its web extension"
  fi
}

# ---- the .deb, installed with apt-get on this machine --------------------------------------------
if dpkg-query -W -f='${Status}' "$name" 2>/dev/null | grep -q installed; then
  apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$name" >/dev/null 2>&1
fi
deb_installed=1
if out=$(DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=300 \
  "$deb" 2>&1); then
  ok "apt-get installs the .deb"
else
  bad "apt-get installs the .deb" "$out"
fi
check "/usr/bin/$name leads to /usr/lib/$name/$name" \
  test "$(readlink -f /usr/bin/$name)" = "/usr/lib/$name/$name"
for entry in "/usr/share/applications/$id.desktop" "/etc/xdg/autostart/$id.desktop"; do
  home=$(mktemp -d "$work/home.XXXXXX")
  launch_entry deb-$(basename "$(dirname "$entry")") "$home" "$entry"
  expect_running ".deb started from $entry" "/usr/lib/$name/$name"
  stop_app
done
if out=$(apt-get purge -y -qq -o DPkg::Lock::Timeout=300 "$name" 2>&1); then
  deb_installed=0
  ok "apt-get purges the .deb"
else
  bad "apt-get purges the .deb" "$out"
fi
left=$(ls -d /usr/lib/$name /usr/bin/$name /usr/share/applications/$id.desktop \
  /etc/xdg/autostart/$id.desktop /usr/share/metainfo/$id.metainfo.xml \
  /usr/share/icons/hicolor/*/apps/$id.png /usr/share/doc/$name 2>/dev/null)
check "nothing of the .deb is left" test -z "$left"

# ---- the per-user archive, installed with install.sh into throwaway homes ------------------------
# A fixture of another version: the same tree whose install.sh says so.
make_version() {  # make_version VERSION -> folder with install.sh
  local dir="$work/v$1/$name-$1"
  mkdir -p "$(dirname "$dir")"
  cp -R "$work/tar/$name-$version" "$dir"
  sed -i "s/^version='.*'/version='$1'/" "$dir/install.sh"
  echo "$dir"
}

# per_user LABEL HOME XDG_DATA XDG_CONFIG: one whole round in one home.
per_user() {
  local label=$1 home=$2 data=$3 config=$4
  shift 4
  local -a env_args=(HOME="$home")
  [ -n "$data" ] && env_args+=(XDG_DATA_HOME="$data")
  [ -n "$config" ] && env_args+=(XDG_CONFIG_HOME="$config")
  local d=${data:-$home/.local/share} c=${config:-$home/.config}
  local base="$d/$name"
  mkdir -p "$home"
  run_install() {
    env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME -u XDG_CACHE_HOME "${env_args[@]}" sh "$@"
  }

  if out=$(run_install "$work/tar/$name-$version/install.sh" 2>&1); then ok "$label: install.sh installs"
  else bad "$label: install.sh installs" "$out"; fi
  check "$label: current is the link versions/$version" test "$(readlink "$base/current")" = "versions/$version"
  check "$label: the program tree is in versions/$version" test -x "$base/versions/$version/$name" -a \
    -f "$base/versions/$version/webext/kv_webext.so"
  check "$label: the launcher leads to the current program" \
    test "$(readlink "$home/.local/bin/$name")" = "$base/current/$name"
  check "$label: the menu entry is valid" desktop-file-validate "$d/applications/$id.desktop"
  check "$label: the autostart entry is valid" desktop-file-validate "$c/autostart/$id.desktop"
  check "$label: the icons are in place" test -f "$d/icons/hicolor/32x32/apps/$id.png" -a \
    -f "$d/icons/hicolor/128x128/apps/$id.png" -a -f "$d/icons/hicolor/256x256/apps/$id.png"

  launch_entry "$label-menu" "$home" "$d/applications/$id.desktop" "${env_args[@]}"
  expect_running "$label: started from its menu entry" "$base/versions/$version/$name"

  # While it runs, newer versions come in: the running program keeps its files, the one before
  # the current stays, older ones go.
  local running=$app_pid v1 v2
  v1=$(make_version 9.0.1)
  v2=$(make_version 9.0.2)
  check "$label: install.sh installs 9.0.1 while $version runs" run_install "$v1/install.sh"
  check "$label: current is versions/9.0.1" test "$(readlink "$base/current")" = "versions/9.0.1"
  check "$label: the running program is untouched" sh -c \
    "kill -0 $running && test \"\$(readlink /proc/$running/exe)\" = '$base/versions/$version/$name' &&
     test -f '$base/versions/$version/webext/kv_webext.so'"
  if out=$(run_install "$base/current/install.sh" --uninstall 2>&1); then
    bad "$label: --uninstall refuses while the program runs" "$out"
  elif grep -q "Kelvora is running" <<<"$out" && [ -x "$base/current/$name" ]; then
    ok "$label: --uninstall refuses while the program runs"
  else
    bad "$label: --uninstall refuses while the program runs" "$out"
  fi
  stop_app
  check "$label: install.sh installs 9.0.2" run_install "$v2/install.sh"
  check "$label: 9.0.1 stays as the one before, $version goes" sh -c \
    "test -d '$base/versions/9.0.1' && test ! -e '$base/versions/$version'"
  run_install "$v2/install.sh" >/dev/null 2>&1
  check "$label: installing 9.0.2 again keeps 9.0.1" test -d "$base/versions/9.0.1" -a \
    "$(readlink "$base/current")" = versions/9.0.2

  # A launch never finds "current" missing, however often it is switched.
  local watch="$work/$label.watch"
  : >"$watch"
  (
    while [ ! -e "$watch.stop" ]; do
      [ -x "$base/current/$name" ] || echo "missing at $(date +%s.%N)" >>"$watch"
    done
  ) &
  local watcher=$! i
  for i in 1 2 3 4 5 6; do
    run_install "$v1/install.sh" >/dev/null 2>&1
    run_install "$v2/install.sh" >/dev/null 2>&1
  done
  touch "$watch.stop"
  wait "$watcher"
  check "$label: current is never missing while it is switched" test ! -s "$watch"

  # A half-unpacked archive is refused and changes nothing.
  local broken="$work/$label-broken/$name-9.0.3"
  mkdir -p "$(dirname "$broken")"
  cp -R "$v2" "$broken"
  sed -i "s/^version='.*'/version='9.0.3'/" "$broken/install.sh"
  rm -f "$broken/webext/kv_webext.so"
  if out=$(run_install "$broken/install.sh" 2>&1); then
    bad "$label: an incomplete archive is refused" "$out"
  elif grep -q "kv_webext.so is missing" <<<"$out" && [ "$(readlink "$base/current")" = versions/9.0.2 ] &&
    [ ! -e "$base/versions/9.0.3" ]; then
    ok "$label: an incomplete archive is refused"
  else
    bad "$label: an incomplete archive is refused" "$out; current: $(readlink "$base/current")"
  fi

  # The user switched autostart off in the desktop's settings: a new version keeps that.
  sed -i 's/^X-GNOME-Autostart-enabled=.*/X-GNOME-Autostart-enabled=false/' "$c/autostart/$id.desktop"
  echo 'Hidden=true' >>"$c/autostart/$id.desktop"
  run_install "$v2/install.sh" >/dev/null 2>&1
  check "$label: installing again keeps autostart switched off" sh -c \
    "grep -qx 'X-GNOME-Autostart-enabled=false' '$c/autostart/$id.desktop' &&
     grep -qx 'Hidden=true' '$c/autostart/$id.desktop' &&
     test \$(grep -c '^X-GNOME-Autostart-enabled=' '$c/autostart/$id.desktop') = 1"
  check "$label: the entry stays valid" desktop-file-validate "$c/autostart/$id.desktop"
  sed -i -e 's/^X-GNOME-Autostart-enabled=.*/X-GNOME-Autostart-enabled=true/' -e '/^Hidden=/d' \
    "$c/autostart/$id.desktop"

  # Started at login from the autostart entry, after the updates.
  launch_entry "$label-autostart" "$home" "$c/autostart/$id.desktop" "${env_args[@]}"
  expect_running "$label: started from its autostart entry" "$base/versions/9.0.2/$name"
  stop_app

  mkdir -p "$c/$id" && echo '{}' >"$c/$id/printer.json"
  # What the program keeps while it runs: web data with the shop's cookies, its cache, downloaded
  # updates and the logs.
  local state="$home/.local/state/$id"
  for f in "$d/$id/webkit/cookies.sqlite" "$home/.cache/$id/webkit/cache" \
    "$state/updates/$name-9.9.9-linux-x86_64.tar.gz" "$state/logs/update.log"; do
    mkdir -p "$(dirname "$f")" && echo x >"$f"
  done
  if out=$(run_install "$base/current/install.sh" --uninstall 2>&1); then ok "$label: install.sh --uninstall runs"
  else bad "$label: install.sh --uninstall runs" "$out"; fi
  left=$(ls -d "$base" "$home/.local/bin/$name" "$d/applications/$id.desktop" \
    "$c/autostart/$id.desktop" "$d"/icons/hicolor/*/apps/$id.png "$d/$id" "$home/.cache/$id" \
    "$state/updates" 2>/dev/null)
  check "$label: nothing of the program, its web data or its downloads is left" test -z "$left"
  check "$label: the printer settings and the logs stay" test -f "$c/$id/printer.json" -a \
    -f "$state/logs/update.log"
  check "$label: --uninstall says what it keeps" \
    grep -qF "Kept: the printer settings in $c/$id and the activity logs in $state/logs." <<<"$out"
}

per_user "default folders, a home with a space" "$work/a home" "" ""
per_user "own XDG folders" "$work/home-b" "$work/xdg data b" "$work/xdg-config-b"

# A launcher of the user's own in ~/.local/bin is left alone, and the menu and autostart entries
# start the installed program instead of it. Run as "folder/install.sh" from the folder above,
# with a CDPATH that knows a decoy of the same name, it installs its own folder.
home="$work/home-c"
mkdir -p "$home/.local/bin" "$work/cdpath/$name-$version" "$work/unpacked"
printf '#!/bin/sh\necho mine\n' >"$home/.local/bin/$name"
cp -R "$work/tar/$name-$version" "$work/unpacked/"
if out=$(cd "$work/unpacked" && env -u XDG_DATA_HOME -u XDG_CONFIG_HOME -u XDG_STATE_HOME \
  -u XDG_CACHE_HOME HOME="$home" CDPATH="$work/cdpath" sh "$name-$version/install.sh" 2>&1); then
  ok "install.sh installs its own folder whatever CDPATH says"
else
  bad "install.sh installs its own folder whatever CDPATH says" "$out"
fi
check "a launcher of the user's own gets a warning" grep -q "is a file of your own" <<<"$out"
check "a launcher of the user's own is left as it is" \
  test "$(cat "$home/.local/bin/$name")" = "$(printf '#!/bin/sh\necho mine')"
for entry in "$home/.local/share/applications/$id.desktop" "$home/.config/autostart/$id.desktop"; do
  check "$(basename "$(dirname "$entry")") entry starts the installed program, not the user's file" \
    grep -qx "Exec=$home/.local/share/$name/current/$name" "$entry"
done

exit $((failed > 0))
