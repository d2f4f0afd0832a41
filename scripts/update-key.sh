#!/usr/bin/env bash
# Makes the key pair that signs the stand-in service's update packages (update.key, update.pub) in
# the given folder, unless it is already there. Test builds trust its public key; release builds
# trust the makers' key alone.
set -euo pipefail
dir=$1
[ -s "$dir/update.key" ] && [ -s "$dir/update.pub" ] && exit 0
mkdir -p "$dir"
rm -f "$dir/update.key" "$dir/update.pub"
# -W: no password, so that tests can sign without a terminal.
minisign -G -W -p "$dir/update.pub" -s "$dir/update.key" >/dev/null
chmod 600 "$dir/update.key"
