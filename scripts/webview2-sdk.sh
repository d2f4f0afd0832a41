#!/usr/bin/env bash
# Restores the WebView2 SDK (the NuGet package Microsoft.Web.WebView2) into the per-machine cache,
# outside the clone, once per version, and prints the package's folder. The Windows build takes
# its build/native/include headers and the x64 WebView2Loader.dll from there; nothing else comes
# from NuGet.
#   scripts/webview2-sdk.sh            -> prints e.g. /var/cache/kelvora-desktop/win-deps/webview2/1.0.2903.40
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
version=1.0.2903.40
# SHA-512 of the .nupkg as NuGet records it (Base64): a package that differs is not used.
sha512=pDLSrpyma3xyOGXlw3Aowy7XceBdeJbukZzKLVdPCFvyfnn8PrCLylMn6c456ja0TcOOal8IdQCVONDRU2OGkw==

cache=${KV_CACHE:-/var/cache/kelvora-desktop}/win-deps/webview2
dest=$cache/$version
if [ -f "$dest/.complete" ]; then
  echo "$dest"
  exit 0
fi

command -v dotnet >/dev/null || {
  echo "webview2-sdk: the .NET SDK (dotnet) is needed to restore the WebView2 SDK" >&2
  exit 1
}

mkdir -p "$cache"
work=$(mktemp -d "$cache/.restore.XXXXXX")
trap 'rm -rf "$work"' EXIT
# The project is restored from a copy: restoring writes obj/ beside the project file.
cp "$root/tools/webview2-sdk/webview2-sdk.csproj" "$work/"
DOTNET_NOLOGO=1 DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_SKIP_FIRST_TIME_EXPERIENCE=1 \
  dotnet restore "$work/webview2-sdk.csproj" --packages "$work/packages" \
  -p:WebView2Version="$version" >"$work/restore.log" 2>&1 || {
  cat "$work/restore.log" >&2
  echo "webview2-sdk: restoring Microsoft.Web.WebView2 $version failed" >&2
  exit 1
}

pkg=$work/packages/microsoft.web.webview2/$version
nupkg=$pkg/microsoft.web.webview2.$version.nupkg
got=$(openssl dgst -sha512 -binary "$nupkg" | base64 -w0)
if [ "$got" != "$sha512" ]; then
  echo "webview2-sdk: Microsoft.Web.WebView2 $version does not match its recorded digest" >&2
  exit 1
fi
for f in build/native/include/WebView2.h build/native/x64/WebView2Loader.dll; do
  [ -f "$pkg/$f" ] || { echo "webview2-sdk: the package has no $f" >&2; exit 1; }
done

# Into place in one step: a second restore running at the same time finds either nothing or all.
rm -rf "$dest.tmp"
mv "$pkg" "$dest.tmp"
touch "$dest.tmp/.complete"
if ! mv -T "$dest.tmp" "$dest" 2>/dev/null; then
  rm -rf "$dest.tmp"
  [ -f "$dest/.complete" ] || { echo "webview2-sdk: cannot place $dest" >&2; exit 1; }
fi
echo "$dest"
