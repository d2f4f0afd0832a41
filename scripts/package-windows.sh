#!/usr/bin/env bash
# Builds the Windows release into dist/ (run as `scripts/package.sh windows`):
#   kelvora-desktop-<version>-windows-x86_64-setup.exe   the per-user installer (NSIS), which is
#                                                        also the package the program's own
#                                                        updater downloads and runs
#   ....setup.exe.minisig                                its signature, which the update manifest
#                                                        carries under "windows-x86_64"
# The program is cross-built into build-win-release/ (reused with --no-build).
#
# The program trusts one update key, compiled in: the makers' public key, from KV_UPDATE_PUB (a
# minisign public-key file; default packaging/update-key.pub). With --test-key it trusts a key
# made once for this checkout instead (build/package-test-key/), for installers that are tested
# and never shipped. With KV_SIGN_KEY naming a minisign secret key (the test key's own with
# --test-key), the installer is signed, and the signature must verify against the key compiled
# into the program it installs, or no signature is left.
# --test-build packs the test build (build-win/, `scripts/build.sh windows`) instead: its program
# speaks to the stand-in service and trusts the stand-in's update key, which signs it. The tests
# use it so that a machine cross-builds the program once, not twice; never ship it.
#   scripts/package.sh windows [--no-build] [--test-key | --test-build]
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
dist="$root/dist"
build_dir="$root/build-win-release"
name=kelvora-desktop

fail() {
  echo "package.sh windows: $*" >&2
  exit 1
}

build=1
test_key=0
kind=release
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --test-key) test_key=1 ;;
    --test-build) kind=test build=0 build_dir=$root/build-win ;;
    *) echo "usage: scripts/package.sh windows [--no-build] [--test-key | --test-build]" >&2; exit 2 ;;
  esac
done
((test_key)) && [ "$kind" = test ] && { echo "usage: --test-key and --test-build do not go together" >&2; exit 2; }
command -v makensis >/dev/null || fail "makensis is missing: run scripts/install-deps.sh (Debian's nsis)"

pub=${KV_UPDATE_PUB:-$root/packaging/update-key.pub}
sign_key=${KV_SIGN_KEY:-}
if ((test_key)); then
  "$root/scripts/update-key.sh" "$root/build/package-test-key"
  pub="$root/build/package-test-key/update.pub"
  [ -n "$sign_key" ] || sign_key="$root/build/package-test-key/update.key"
  echo "package.sh windows: this installer trusts this checkout's test key: for testing, never for shipping" >&2
fi
if [ "$kind" = test ]; then
  [ -n "$sign_key" ] || sign_key="$root/build/standin/update.key"
  echo "package.sh windows: this installer holds the test build, made for the stand-in service: never ship it" >&2
fi

if ((build)); then
  [ -f "$pub" ] || fail "a release needs the makers' update key: set KV_UPDATE_PUB to their public-key file (see the README, Releases), or use --test-key for installers that are only tested"
  "$root/scripts/build.sh" windows-release -DKV_UPDATE_PUBKEY="$(base64 -w0 "$pub")"
fi

cache_value() {  # cache_value KEY
  sed -n "s/^$1:[A-Z]*=//p" "$build_dir/CMakeCache.txt"
}
[ -f "$build_dir/CMakeCache.txt" ] || fail "no $build_dir: build it first (without --no-build)"
[ "$(cache_value KV_BUILD_KIND)" = "$kind" ] || fail "$build_dir is not a $kind build"
version=$(cache_value KV_VERSION)
program="$build_dir/$name.exe"
loader="$build_dir/WebView2Loader.dll"
[ -f "$program" ] && [ -f "$loader" ] || fail "$build_dir has no $name.exe and WebView2Loader.dll"
# The key the program trusts: what was compiled in, not what this run was given. A tree configured
# with another key and not built again would still hold the old one.
config="$build_dir/generated/base/config_keys.cpp"
compiled_key=$(sed -n 's/^const std::string_view update_pubkey = "\(.*\)";$/\1/p' "$config")
[ -n "$compiled_key" ] || fail "$build_dir has no update key compiled in"
[ "$program" -nt "$config" ] || fail "$build_dir/$name.exe is older than its configuration: build it again"

epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dist" "$work/program"

install -m 644 "$program" "$work/program/$name.exe"
x86_64-w64-mingw32-strip --strip-unneeded "$work/program/$name.exe"
install -m 644 "$loader" "$work/program/WebView2Loader.dll"

# Windows wants four numbers in a file's version: 0.8.0 -> 0.8.0.0, 1.2.3-rc1 -> 1.2.3.0.
IFS=. read -r v1 v2 v3 v4 _ <<<"$(printf '%s' "$version" | sed 's/[^0-9.].*//')"
vi_version="${v1:-0}.${v2:-0}.${v3:-0}.${v4:-0}"

file_name="$name-$version-windows-x86_64-setup.exe"
setup="$dist/$file_name"
rm -f "$setup.minisig"  # a signature of an earlier installer would not match this one
makensis -V2 -INPUTCHARSET UTF8 -DVERSION="$version" -DVI_VERSION="$vi_version" \
  -DPROGRAM="$work/program" -DICON="$root/icons/icon.ico" -DOUTFILE="$work/$file_name" \
  "$root/packaging/windows/installer.nsi" >"$work/makensis.log" 2>&1 ||
  { cat "$work/makensis.log" >&2; fail "makensis failed"; }
mv "$work/$file_name" "$setup"

printf '%s' "$compiled_key" | base64 -d >"$work/compiled.pub" 2>/dev/null ||
  fail "the update key of $build_dir is not Base64"
compiled_id=$(sed -n '1s/.* //p' "$work/compiled.pub")
if [ -n "$sign_key" ]; then
  # The trusted comment names the file: the program refuses a signature made for another one.
  # Without -W: the makers' key has a password, asked for here.
  minisign -S -s "$sign_key" -m "$setup" -t "timestamp:$epoch file:$file_name" >/dev/null
  # -H: prehashed only, as the program takes it.
  if ! out=$(minisign -V -H -p "$work/compiled.pub" -m "$setup" 2>&1); then
    rm -f "$setup.minisig"
    fail "the installer's signature does not verify against the update key compiled into its program (key id $compiled_id); minisign says: ${out//$'\n'/ }; no signature is left"
  fi
  echo "$setup.minisig (verified against the compiled key $compiled_id)"
else
  echo "package.sh windows: the installer is not signed (no KV_SIGN_KEY); its program trusts key $compiled_id" >&2
fi
echo "$setup ($(du -k "$setup" | cut -f1) KiB)"
