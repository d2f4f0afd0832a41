#!/usr/bin/env bash
# Builds the two release forms into dist/:
#   kelvora-desktop_<version>_amd64.deb              the system package (under /usr; no updater,
#                                                   the system's package manager updates it)
#   kelvora-desktop-<version>-linux-x86_64.tar.gz    the per-user archive with install.sh (the
#                                                   package the program's own updater installs)
# Both hold the same program tree: the binary with webext/ beside it. Reuses build-release/ and
# build-deb/ when they are there. With KV_SIGN_KEY naming a minisign secret key (one without a
# password), the archive is signed as well: <archive>.minisig, which the update manifest carries.
#   scripts/package.sh [--no-build]
#   scripts/package.sh windows [--no-build] [--test-key]   (the Windows installer: package-windows.sh)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# The Windows installer has a script of its own.
if [ "${1:-}" = windows ]; then shift; exec "$root/scripts/package-windows.sh" "$@"; fi
dist="$root/dist"
id=app.kelvora.Desktop
name=kelvora-desktop

if [ "${1:-}" != "--no-build" ]; then
  "$root/scripts/build.sh" release -DKV_TESTS=OFF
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
if [ -n "${KV_SIGN_KEY:-}" ]; then
  minisign -S -W -s "$KV_SIGN_KEY" -m "$archive" -t "$name-$version-linux-x86_64.tar.gz" >/dev/null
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
Recommends: cups, fonts-noto-core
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
