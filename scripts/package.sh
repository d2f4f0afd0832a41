#!/usr/bin/env bash
# Builds the two release forms into dist/:
#   kelvora-desktop_<version>_amd64.deb              the system package (under /usr; no updater,
#                                                   the system's package manager updates it)
#   kelvora-desktop-<version>-linux-x86_64.tar.gz    the per-user archive with install.sh (the
#                                                   package the program's own updater installs)
# Both hold the same program tree: the binary with webext/ beside it. Reuses build-release/ and
# build-deb/ when they are there (--no-build).
#
# The archive's program trusts one update key, compiled in: the makers' public key, from
# KV_UPDATE_PUB (a minisign public-key file; default packaging/update-key.pub). With --test-key it
# trusts a key made once for this checkout instead (build/package-test-key/), for packages that
# are tested and never shipped. With KV_SIGN_KEY naming a minisign secret key (the test key's own
# with --test-key), the archive is signed: <archive>.minisig, which the update manifest carries,
# and the signature must verify against the key compiled into that very program, or no
# signature is left.
#   scripts/package.sh [--no-build] [--test-key]
#   scripts/package.sh windows [--no-build] [--test-key]   (the Windows installer: package-windows.sh)
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
# The Windows installer has a script of its own.
if [ "${1:-}" = windows ]; then shift; exec "$root/scripts/package-windows.sh" "$@"; fi
dist="$root/dist"
id=app.kelvora.Desktop
name=kelvora-desktop

fail() {
  echo "package.sh: $*" >&2
  exit 1
}

build=1
test_key=0
for arg in "$@"; do
  case "$arg" in
    --no-build) build=0 ;;
    --test-key) test_key=1 ;;
    *) echo "usage: $0 [--no-build] [--test-key]" >&2; exit 2 ;;
  esac
done

pub=${KV_UPDATE_PUB:-$root/packaging/update-key.pub}
sign_key=${KV_SIGN_KEY:-}
if ((test_key)); then
  "$root/scripts/update-key.sh" "$root/build/package-test-key"
  pub="$root/build/package-test-key/update.pub"
  [ -n "$sign_key" ] || sign_key="$root/build/package-test-key/update.key"
  echo "package.sh: these packages trust this checkout's test key: for testing, never for shipping" >&2
fi

if ((build)); then
  [ -f "$pub" ] || fail "a release needs the makers' update key: set KV_UPDATE_PUB to their public-key file (see the README, Releases), or use --test-key for packages that are only tested"
  "$root/scripts/build.sh" release -DKV_TESTS=OFF -DKV_UPDATE_PUBKEY="$(base64 -w0 "$pub")"
  "$root/scripts/build.sh" deb
fi

cache_value() {  # cache_value BUILD_DIR KEY
  sed -n "s/^$2:[A-Z]*=//p" "$1/CMakeCache.txt"
}
version=$(cache_value "$root/build-release" KV_VERSION)
[ "$(cache_value "$root/build-deb" KV_VERSION)" = "$version" ] ||
  { echo "build-release and build-deb are of different versions" >&2; exit 1; }
[ "$(cache_value "$root/build-deb" KV_UPDATER)" = "OFF" ] ||
  { echo "build-deb must be built with KV_UPDATER=OFF" >&2; exit 1; }
for b in build-release build-deb; do
  [ "$(cache_value "$root/$b" KV_BUILD_KIND)" = "release" ] ||
    { echo "$b is not a release build" >&2; exit 1; }
done
# The key the archive's program trusts: what was compiled in, not what this run was given.
compiled_key=$(sed -n 's/^const std::string_view update_pubkey = "\(.*\)";$/\1/p' \
  "$root/build-release/generated/base/config_keys.cpp")
[ -n "$compiled_key" ] || fail "build-release has no update key compiled in"
# The release date shown by software centres: the date of the commit the release is built from.
date=$(git -C "$root" log -1 --format=%cs 2>/dev/null || date -u +%F)
epoch=$(git -C "$root" log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH=$epoch

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$dist"

# program_tree BUILD_DIR DEST: the binary, its web extension and the desktop files under share/.
program_tree() {
  local build=$1 dest=$2 size
  install -d "$dest/webext"
  install -m 755 -s "$build/$name" "$dest/$name"
  install -m 644 "$build/webext/kv_webext.so" "$dest/webext/kv_webext.so"
  strip --strip-unneeded "$dest/webext/kv_webext.so"
  install -D -m 644 "$root/packaging/$id.desktop" "$dest/share/applications/$id.desktop"
  install -d "$dest/share/metainfo"
  sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$date/" "$root/packaging/$id.metainfo.xml" \
    >"$dest/share/metainfo/$id.metainfo.xml"
  for size in 32x32 128x128 256x256; do
    local src="$root/icons/$size.png"
    [ "$size" = 256x256 ] && src="$root/icons/128x128@2x.png"
    install -D -m 644 "$src" "$dest/share/icons/hicolor/$size/apps/$id.png"
  done
}

# ---- the per-user archive ----------------------------------------------------------------------
top="$name-$version"
program_tree "$root/build-release" "$work/tar/$top"
sed -e "s/@VERSION@/$version/" "$root/packaging/install.sh" >"$work/tar/$top/install.sh"
chmod 755 "$work/tar/$top/install.sh"
archive="$dist/$name-$version-linux-x86_64.tar.gz"
tar --sort=name --owner=0 --group=0 --numeric-owner --mtime="@$epoch" \
  -C "$work/tar" -cf - "$top" | gzip -9n >"$archive.tmp"
mv "$archive.tmp" "$archive"
rm -f "$archive.minisig"  # a signature of an earlier archive would not match this one

# The program must have been built after its configuration last changed: a tree configured with
# another key and not built again would hold the old one.
[ "$root/build-release/$name" -nt "$root/build-release/generated/base/config_keys.cpp" ] ||
  fail "build-release/$name is older than its configuration: build it again"
printf '%s' "$compiled_key" | base64 -d >"$work/compiled.pub" 2>/dev/null ||
  fail "the update key of build-release is not Base64"
compiled_id=$(sed -n '1s/.* //p' "$work/compiled.pub")
if [ -n "$sign_key" ]; then
  # The trusted comment names the file: the program refuses a signature made for another one.
  # Without -W: the makers' key has a password, asked for here.
  minisign -S -s "$sign_key" -m "$archive" -t "timestamp:$epoch file:$(basename "$archive")" >/dev/null
  # -H: prehashed only, as the program takes it.
  if ! out=$(minisign -V -H -p "$work/compiled.pub" -m "$archive" 2>&1); then
    rm -f "$archive.minisig"
    fail "the archive's signature does not verify against the update key compiled into its program (key id $compiled_id); minisign says: ${out//$'\n'/ }; no signature is left"
  fi
  echo "$archive.minisig (verified against the compiled key $compiled_id)"
else
  echo "package.sh: the archive is not signed (no KV_SIGN_KEY); its program trusts key $compiled_id" >&2
fi

# ---- the system package ------------------------------------------------------------------------
pkg="$work/deb"
lib="$pkg/usr/lib/$name"
program_tree "$root/build-deb" "$work/deb-tree"
install -d "$lib/webext" "$pkg/usr/bin" "$pkg/usr/share" "$pkg/etc/xdg/autostart" \
  "$pkg/usr/share/doc/$name" "$pkg/DEBIAN"
install -m 755 "$work/deb-tree/$name" "$lib/$name"
install -m 644 "$work/deb-tree/webext/kv_webext.so" "$lib/webext/kv_webext.so"
# /proc/self/exe names the real file, so the program finds webext/ beside it through this link.
ln -s "../lib/$name/$name" "$pkg/usr/bin/$name"
cp -R "$work/deb-tree/share/." "$pkg/usr/share/"
{ cat "$root/packaging/$id.desktop"; echo "X-GNOME-Autostart-enabled=true"; } \
  >"$pkg/etc/xdg/autostart/$id.desktop"
install -m 644 "$root/packaging/copyright" "$pkg/usr/share/doc/$name/copyright"
install -d "$pkg/usr/share/man/man1"
gzip -9n <"$root/packaging/$name.1" >"$pkg/usr/share/man/man1/$name.1.gz"
chmod 644 "$pkg/usr/share/man/man1/$name.1.gz"
{
  printf '%s (%s) stable; urgency=medium\n\n  * Release %s.\n\n' "$name" "$version" "$version"
  printf ' -- Kelvora <support@kelvora.app>  %s\n' "$(date -u -R -d "@$epoch")"
} | gzip -9n >"$pkg/usr/share/doc/$name/changelog.gz"
chmod 644 "$pkg/usr/share/doc/$name/changelog.gz"
printf '/etc/xdg/autostart/%s.desktop\n' "$id" >"$pkg/DEBIAN/conffiles"

# The libraries the program and its web extension link against, as dpkg knows them.
mkdir -p "$work/shlibs/debian"
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" >"$work/shlibs/debian/control"
shlibs=$(cd "$work/shlibs" && dpkg-shlibdeps -O "$lib/$name" "$lib/webext/kv_webext.so" 2>/dev/null |
  sed -n 's/^shlibs:Depends=//p')
[ -n "$shlibs" ] || { echo "dpkg-shlibdeps found no dependencies" >&2; exit 1; }
# Beyond the linked libraries: certificates for the service's HTTPS (libcurl only recommends them).
depends="$shlibs, ca-certificates"
installed_size=$(du -k -s --apparent-size "$pkg" | cut -f1)
cat >"$pkg/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: amd64
Maintainer: Kelvora <support@kelvora.app>
Installed-Size: $installed_size
Depends: $depends
Recommends: cups, fonts-noto-core, fonts-noto-color-emoji
Section: misc
Priority: optional
Homepage: https://kelvora.app
Description: counter and kitchen companion of the Kelvora shop service
 Kelvora runs on the PC at the counter or in the kitchen of a shop or
 restaurant that uses the Kelvora service. It shows the service's
 administration in its own window, prints bill receipts and kitchen order
 tickets by itself, announces new orders and keeps running in the tray.
 It starts with the desktop session.
CONTROL
(cd "$pkg" && find usr -type f -print0 | sort -z | xargs -0 md5sum >DEBIAN/md5sums)
chmod 644 "$pkg/DEBIAN/"*
find "$pkg" -type d -exec chmod 755 {} +
deb="$dist/${name}_${version}_amd64.deb"
dpkg-deb --root-owner-group -Zxz --build "$pkg" "$deb.tmp" >/dev/null
mv "$deb.tmp" "$deb"

echo "$archive ($(du -k "$archive" | cut -f1) KiB)"
echo "$deb ($(du -k "$deb" | cut -f1) KiB; installed $installed_size KiB)"
