#!/usr/bin/env bash
# Configures and builds into build/ (the test build, which the demo uses too: it talks to the
# stand-in service), build-asan/ (the unit tests of a test build under AddressSanitizer),
# build-release/ (release: the real service only; it needs the makers' update key, given as
# -DKV_UPDATE_PUBKEY, see scripts/package.sh), build-deb/ (the release for the system package,
# which the system's package manager updates: no updater, no key), build-win/ (the Windows
# core and its tests, cross-built with mingw-w64 and run under Wine; a test build like build/,
# trusting the same stand-in service), build-win-release/ (the Windows release) or build-fuzz/
# (the fuzz targets, with clang).
#   scripts/build.sh [test|asan|release|deb|windows|windows-release|fuzz] [extra cmake arguments...]
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
kind=${1:-test}
shift || true

targets=()
case "$kind" in
  test | asan)
    dir="$root/build"
    # The stand-in service's certificate authority is made once per checkout and trusted by
    # demo and test builds only.
    "$root/scripts/standin-ca.sh" "$root/build/standin"
    # So is the key that signs its update packages; the build trusts its public key (the whole
    # key file, Base64).
    "$root/scripts/update-key.sh" "$root/build/standin"
    # A checkout may pick another port in a file ".kv-port" (several checkouts testing at once).
    port=18443
    [ -f "$root/.kv-port" ] && port=$(tr -dc 0-9 <"$root/.kv-port")
    args=(-DKV_BUILD_KIND=test -DKV_SERVICE_HOST=localhost -DKV_SERVICE_PORT="$port"
          -DKV_STANDIN_CA="$root/build/standin/ca.pem" -DKV_ALLOW_AUTOMATION=ON
          -DKV_UPDATE_PUBKEY="$(base64 -w0 "$root/build/standin/update.pub")")
    if [ "$kind" = asan ]; then
      # Only what the unit suite runs, at -O1 as AddressSanitizer is meant to be used. Its cache
      # entries are its own; a warm cache rebuilds only what changed.
      dir="$root/build-asan"
      flags="-fsanitize=address -fno-omit-frame-pointer -O1 -g"
      args+=(-DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG="$flags" -DCMAKE_CXX_FLAGS_DEBUG="$flags"
             -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=address -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=address)
      targets=(--target kv_unit_tests)
    fi
    ;;
  release)
    dir="$root/build-release"
    args=(-DKV_BUILD_KIND=release -DCMAKE_BUILD_TYPE=Release)
    ;;
  deb)
    dir="$root/build-deb"
    args=(-DKV_BUILD_KIND=release -DCMAKE_BUILD_TYPE=Release -DKV_UPDATER=OFF -DKV_TESTS=OFF
          -DKV_UPDATE_PUBKEY=)
    ;;
  windows)
    dir="$root/build-win"
    # The Windows libraries, built once per machine from Debian's sources.
    deps=$("$root/scripts/windows-deps.sh" | tail -n1)
    "$root/scripts/standin-ca.sh" "$root/build/standin"
    "$root/scripts/update-key.sh" "$root/build/standin"
    port=18443
    [ -f "$root/.kv-port" ] && port=$(tr -dc 0-9 <"$root/.kv-port")
    # The program runs under Wine, which shows the build machine's / as drive Z:.
    args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKV_WIN_DEPS="$deps"
          -DKV_BUILD_KIND=test -DKV_SERVICE_HOST=localhost -DKV_SERVICE_PORT="$port"
          -DKV_STANDIN_CA="Z:$root/build/standin/ca.pem"
          -DKV_UPDATE_PUBKEY="$(base64 -w0 "$root/build/standin/update.pub")")
    ;;
  windows-release)
    # The Windows release (scripts/package.sh windows): the real service only, no tests; the
    # update key comes from the caller (-DKV_UPDATE_PUBKEY=...).
    dir="$root/build-win-release"
    deps=$("$root/scripts/windows-deps.sh" | tail -n1)
    args=(-DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DKV_WIN_DEPS="$deps"
          -DKV_BUILD_KIND=release -DCMAKE_BUILD_TYPE=Release -DKV_TESTS=OFF)
    ;;
  fuzz)
    # The fuzz targets (tests/fuzz/run.sh), with clang and libFuzzer: a release-kind tree with no
    # updater, so it needs no update key.
    dir="$root/build-fuzz"
    export CC=clang CXX=clang++
    args=(-DKV_FUZZ=ON -DKV_UPDATER=OFF)
    for src in "$root"/tests/fuzz/*_fuzz.cpp; do
      targets+=(--target "$(basename "$src" .cpp)")
    done
    ;;
  *) echo "usage: $0 [test|asan|release|deb|windows|windows-release|fuzz]" >&2; exit 2 ;;
esac

# One compiler cache per machine, outside the clone, shared by every checkout and build kind: a
# warm machine rebuilds only what changed. Paths under the checkout are hashed relative to it, so
# two clones (or a fresh CI clone) hit the same entries.
if command -v ccache >/dev/null; then
  cache=${KV_CACHE:-/var/cache/kelvora-desktop}/ccache
  mkdir -p "$cache"
  CCACHE_DIR=$cache ccache --max-size=8G >/dev/null
  # The settings travel with the launcher, so a later `cmake --build` of this tree (benchmarks,
  # fuzz targets) uses the same cache.
  launcher="/usr/bin/env;CCACHE_DIR=$cache;CCACHE_BASEDIR=$root;CCACHE_NOHASHDIR=1;ccache"
  args+=(-DCMAKE_C_COMPILER_LAUNCHER="$launcher" -DCMAKE_CXX_COMPILER_LAUNCHER="$launcher")
fi

# One build of a tree at a time: suites that run side by side may each ask for the same one, and
# the later caller then finds it done.
mkdir -p "$dir"
exec 9>"$dir/.build-lock"
flock 9
cmake -S "$root" -B "$dir" -G "Unix Makefiles" "${args[@]}" "$@" >/dev/null
if ! cmake --build "$dir" -j"$(nproc)" "${targets[@]}" >"$dir/build.log" 2>&1; then
  grep -E -A5 'error|Error' "$dir/build.log" | head -n 120
  echo "build failed; the whole log is $dir/build.log" >&2
  exit 1
fi
