#!/usr/bin/env bash
# Builds the Windows libraries of the cross build once per machine, from Debian's own sources:
#   libsodium and libcurl (Schannel, no OpenSSL) from their Debian source packages, zlib from the
#   mingw package libz-mingw-w64-dev, GoogleTest from /usr/src/googletest, and copies of the
#   header-only libraries (nlohmann/json, Asio), so that no mingw compile sees /usr/include.
# Everything lands in a cache folder outside the clone, named after the versions that went in; a
# warm machine finds it and builds nothing. Prints that folder as the last line.
#   scripts/windows-deps.sh            (KV_CACHE overrides /var/cache/kelvora-desktop)
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
triple=x86_64-w64-mingw32
cache=${KV_CACHE:-/var/cache/kelvora-desktop}/win-deps
# Raise when the way a library is built changes, so that machines build it afresh.
recipe=1

for tool in "$triple-gcc-posix" "$triple-g++-posix" dpkg-source autoreconf libtoolize make cmake; do
  command -v "$tool" >/dev/null || { echo "windows-deps: $tool is missing (scripts/install-deps.sh)" >&2; exit 1; }
done

# The source version behind an installed package: the Windows libraries are the same releases,
# with the same Debian patches, as the Linux build links.
src_version() { dpkg-query -W -f='${source:Version}' "$1"; }
bin_version() { dpkg-query -W -f='${Version}' "$1"; }
sodium_v=$(src_version libsodium-dev)
curl_v=$(src_version libcurl4-openssl-dev)
key_text="recipe $recipe
libsodium $sodium_v
curl $curl_v
zlib $(bin_version libz-mingw-w64-dev)
googletest $(bin_version googletest)
nlohmann-json $(bin_version nlohmann-json3-dev)
asio $(bin_version libasio-dev)
gcc $(bin_version g++-mingw-w64-x86-64-posix)
mingw $(bin_version mingw-w64-x86-64-dev)
toolchain $(sha256sum "$root/cmake/mingw-w64.cmake" | cut -c1-16)"
key=$(printf '%s' "$key_text" | sha256sum | cut -c1-16)
prefix=$cache/$key

if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

mkdir -p "$cache"
# One builder at a time per machine; a second one waits and then finds the folder complete.
exec 9>"$cache/.lock"
flock 9
if [ -f "$prefix/.complete" ]; then
  echo "$prefix"
  exit 0
fi

work=$(mktemp -d "$cache/.build.XXXXXX")
trap 'rm -rf "$work"' EXIT
rm -rf "$prefix"
stage=$work/prefix
mkdir -p "$stage/include" "$stage/lib"
jobs=$(nproc)
log=$work/log
say() { echo "windows-deps: $*" >&2; }
run() {
  # Quiet on success, the tail of the log on failure.
  if ! "$@" >>"$log" 2>&1; then
    tail -n 60 "$log" >&2
    say "failed: $*"
    exit 1
  fi
}

# ---- Debian's source packages through a private apt state --------------------------------------
# The deb-src entries are derived from the machine's own apt sources at run time (same mirrors,
# same suites), and live in a private folder: the machine's apt configuration stays untouched.
apt_dir=$cache/apt
mkdir -p "$apt_dir/lists/partial" "$apt_dir/parts" "$apt_dir/archives/partial"
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
derive_sources() {
  local f
  # One-line form: "deb [options] URI suite components".
  for f in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$f" ] || continue
    sed -nE 's/^[[:space:]]*deb[[:space:]]+/deb-src /p' "$f"
  done | { if [ -n "$codename" ]; then grep -E "[[:space:]]$codename(-[a-z-]+)?[[:space:]]" || true; else cat; fi; } \
    >"$apt_dir/parts/derived.list"
  # deb822 form: every stanza of Types: deb becomes a deb-src stanza.
  : >"$apt_dir/parts/derived.sources"
  for f in /etc/apt/sources.list.d/*.sources; do
    [ -f "$f" ] || continue
    awk -v codename="$codename" '
      function flush() {
        if (stanza != "" && deb && (codename == "" || suites ~ ("(^|[ \t])" codename "(-[a-z-]+)?([ \t]|$)")))
          printf "%s\n", stanza
        stanza = ""; deb = 0; suites = ""
      }
      /^[ \t]*$/ { flush(); next }
      /^#/ { next }
      /^Types:/ { deb = ($0 ~ /[ \t]deb([ \t]|$)/); stanza = stanza "Types: deb-src\n"; next }
      /^Suites:/ { suites = substr($0, 8) }
      { stanza = stanza $0 "\n" }
      END { flush() }
    ' "$f" >>"$apt_dir/parts/derived.sources"
  done
}
apt_opts=(-o Dir::State::Lists="$apt_dir/lists" -o Dir::Etc::SourceList=/dev/null
          -o Dir::Etc::SourceParts="$apt_dir/parts" -o Dir::Cache::Archives="$apt_dir/archives"
          -o Dir::Cache::pkgcache="" -o Dir::Cache::srcpkgcache="" -o APT::Sandbox::User=root
          -o Debug::NoLocking=1)
fetch_source() {
  # $1 package, $2 version; the exact version first, the suite's current one if it is gone.
  (cd "$work" && apt-get "${apt_opts[@]}" -qq source "$1=$2" >>"$log" 2>&1) ||
    (cd "$work" && apt-get "${apt_opts[@]}" -qq source "$1" >>"$log" 2>&1) || {
      tail -n 30 "$log" >&2
      say "cannot fetch the source of $1"
      exit 1
    }
}
derive_sources
if ! [ -s "$apt_dir/parts/derived.list" ] && ! [ -s "$apt_dir/parts/derived.sources" ]; then
  say "no Debian apt source found to derive a deb-src entry from"
  exit 1
fi
say "reading the source package lists"
run apt-get "${apt_opts[@]}" -qq update
say "fetching libsodium $sodium_v and curl $curl_v"
fetch_source libsodium "$sodium_v"
fetch_source curl "$curl_v"

cross_env=(CC="$triple-gcc-posix" CXX="$triple-g++-posix" AR="$triple-ar" RANLIB="$triple-ranlib"
           STRIP="$triple-strip" RC="$triple-windres" WINDRES="$triple-windres")

# ---- zlib: Debian's mingw build --------------------------------------------------------------
cp /usr/$triple/include/zlib.h /usr/$triple/include/zconf.h "$stage/include/"
cp /usr/$triple/lib/libz.a "$stage/lib/"

# ---- libsodium ---------------------------------------------------------------------------------
say "building libsodium"
sodium_src=$(find "$work" -maxdepth 1 -type d -name 'libsodium-*' | head -n1)
(
  cd "$sodium_src"
  # The release tarball in Debian's source package has no configure script.
  [ -x configure ] || run ./autogen.sh -s
  run env "${cross_env[@]}" ./configure --host=$triple --prefix="$stage" --disable-shared \
    --enable-static --disable-dependency-tracking --disable-pie
  run make -j"$jobs"
  run make install
)

# ---- libcurl with Schannel ---------------------------------------------------------------------
say "building libcurl (Schannel)"
curl_src=$(find "$work" -maxdepth 1 -type d -name 'curl-*' | head -n1)
(
  cd "$curl_src"
  [ -x configure ] || run autoreconf -fi
  run env "${cross_env[@]}" CPPFLAGS="-I$stage/include" LDFLAGS="-L$stage/lib" \
    ./configure --host=$triple --prefix="$stage" --disable-shared --enable-static \
    --disable-dependency-tracking --with-schannel --without-openssl --without-gnutls \
    --without-libpsl --without-brotli --without-zstd --without-libidn2 --without-nghttp2 \
    --without-librtmp --without-libssh2 --without-ngtcp2 --without-nghttp3 --without-gssapi \
    --disable-ldap --disable-ldaps --disable-manual --disable-docs --with-zlib="$stage" \
    --without-ca-bundle --without-ca-path
  # The library only: the curl tool and the docs are not needed.
  run make -j"$jobs" -C lib
  run make -C lib install
  run make -C include install
  run make install-pkgconfigDATA
)

# ---- GoogleTest --------------------------------------------------------------------------------
say "building GoogleTest"
run cmake -S /usr/src/googletest -B "$work/gtest" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64.cmake" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_INSTALL_PREFIX="$stage" -Dgtest_disable_pthreads=OFF -DBUILD_SHARED_LIBS=OFF
run cmake --build "$work/gtest" -j"$jobs"
run cmake --install "$work/gtest"

# ---- header-only libraries ---------------------------------------------------------------------
cp -r /usr/include/nlohmann "$stage/include/"
cp -r /usr/include/asio /usr/include/asio.hpp "$stage/include/"

printf '%s\n' "$key_text" >"$stage/VERSIONS"
touch "$stage/.complete"
mv "$stage" "$prefix"
say "done: $prefix"
echo "$prefix"
