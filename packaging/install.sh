#!/bin/sh
# Installs Kelvora for the current user, without root, from the folder this script is in:
#   ./install.sh              install (or update to) this version and make it the current one
#   ./install.sh --uninstall  remove the program, its launcher, menu and autostart entries
#                             (the printer settings and logs of this PC stay)
#
# The program trees live side by side under <data>/kelvora-desktop/versions/<version>/; the link
# "current" names the one in use and is switched in one rename, so a launch never finds it half
# made. The version that was current before stays, for going back; older ones are removed.
set -eu

version='@VERSION@'
id='app.kelvora.Desktop'
name='kelvora-desktop'

say() { printf '%s\n' "$*"; }
fail() {
    printf 'install.sh: %s\n' "$*" >&2
    exit 1
}

[ -n "${HOME:-}" ] || fail "HOME is not set"
case "$version" in
    '' | *[!0-9A-Za-z.+~_-]* | .*) fail "this archive carries a broken version: '$version'" ;;
esac

# The XDG base directories count only when they are absolute paths; relative ones are ignored.
data_root="$HOME/.local/share"
case "${XDG_DATA_HOME:-}" in /*) data_root=$XDG_DATA_HOME ;; esac
config_root="$HOME/.config"
case "${XDG_CONFIG_HOME:-}" in /*) config_root=$XDG_CONFIG_HOME ;; esac
base="$data_root/$name"
bin_dir="$HOME/.local/bin"
launcher="$bin_dir/$name"
menu_entry="$data_root/applications/$id.desktop"
autostart_entry="$config_root/autostart/$id.desktop"
icon_sizes='32x32 128x128 256x256'

# An Exec value for a desktop entry that runs the program at PATH: quoted, with the characters
# that the desktop entry format treats specially escaped, so any home folder name works.
exec_value() {
    case "$1" in
        *[!A-Za-z0-9/._+-]*)
            quoted=$(printf '%s' "$1" | sed -e 's/[\\"`$]/\\&/g' -e 's/\\/\\\\/g' -e 's/%/%%/g')
            printf '"%s"' "$quoted"
            ;;
        *) printf '%s' "$1" ;;
    esac
}

# Writes FILE from the packaged desktop entry with the Exec line pointing at the launcher, through
# a temporary file renamed into place.
write_entry() {
    file=$1
    extra=$2
    mkdir -p "$(dirname "$file")"
    tmp="$file.tmp.$$"
    exec_line="Exec=$(exec_value "$launcher")"
    # sed's replacement text treats '&' and '\' specially: escape them.
    exec_sed=$(printf '%s' "$exec_line" | sed -e 's/[\\&|]/\\&/g')
    sed -e "s|^Exec=.*|$exec_sed|" "$current_tree/share/applications/$id.desktop" >"$tmp"
    [ -z "$extra" ] || printf '%s\n' "$extra" >>"$tmp"
    mv -f "$tmp" "$file"
}

refresh_caches() {
    if command -v update-desktop-database >/dev/null 2>&1; then
        update-desktop-database -q "$data_root/applications" 2>/dev/null || true
    fi
    if command -v gtk-update-icon-cache >/dev/null 2>&1 && [ -f "$data_root/icons/hicolor/index.theme" ]; then
        gtk-update-icon-cache -q -t "$data_root/icons/hicolor" 2>/dev/null || true
    fi
}

uninstall() {
    # The launcher goes only when it is the one this script made.
    if [ -L "$launcher" ]; then
        case "$(readlink "$launcher")" in "$base"/*) rm -f "$launcher" ;; esac
    fi
    rm -f "$menu_entry" "$autostart_entry"
    for size in $icon_sizes; do
        rm -f "$data_root/icons/hicolor/$size/apps/$id.png"
    done
    if [ -e "$base" ] || [ -L "$base" ]; then
        rm -rf "$base"
    fi
    refresh_caches
    say "Kelvora is removed. Its settings stay in $config_root/$id."
}

install_tree() {
    src=$(cd "$(dirname "$0")" && pwd -P)
    for f in "$name" "webext/kv_webext.so" "share/applications/$id.desktop"; do
        [ -f "$src/$f" ] || fail "the archive is incomplete: $f is missing (unpack the whole archive)"
    done
    [ -x "$src/$name" ] || fail "the archive is broken: $name is not executable"

    mkdir -p "$base/versions"
    target="$base/versions/$version"
    # The running program keeps its own files: a new tree is made beside them and renamed in.
    stage=$(mktemp -d "$base/versions/.$version.new.XXXXXX")
    trap 'rm -rf "$stage"' EXIT
    cp -R "$src/." "$stage/"
    chmod 755 "$stage"
    if [ -d "$target" ] && diff -r -q "$stage" "$target" >/dev/null 2>&1; then
        rm -rf "$stage"  # this very version is installed already
    else
        if [ -e "$target" ] || [ -L "$target" ]; then
            old=$(mktemp -d "$base/versions/.$version.old.XXXXXX")
            mv "$target" "$old/tree"
            mv "$stage" "$target"
            rm -rf "$old"
        else
            mv "$stage" "$target"
        fi
    fi
    trap - EXIT

    previous=''
    if [ -L "$base/current" ]; then
        previous=$(readlink "$base/current")
        previous=${previous#versions/}
    fi
    link="$base/.current.$$"
    rm -f "$link"
    ln -s "versions/$version" "$link"
    mv -T "$link" "$base/current"

    # Keep this version and the one before it (all of them when this one was current already).
    [ "$previous" = "$version" ] && previous='*'
    for dir in "$base"/versions/* "$base"/versions/.*.new.* "$base"/versions/.*.old.*; do
        [ -e "$dir" ] || continue
        v=$(basename "$dir")
        [ "$v" = "$version" ] && continue
        [ "$previous" = '*' ] && case "$v" in .*) ;; *) continue ;; esac
        [ -n "$previous" ] && [ "$v" = "$previous" ] && continue
        rm -rf "$dir"
    done

    current_tree="$base/current"
    mkdir -p "$bin_dir"
    if [ -e "$launcher" ] && [ ! -L "$launcher" ]; then
        say "warning: $launcher is a file of your own; it is left as it is" >&2
    else
        rm -f "$launcher.tmp.$$"
        ln -s "$base/current/$name" "$launcher.tmp.$$"
        mv -T "$launcher.tmp.$$" "$launcher"
    fi
    write_entry "$menu_entry" ''
    write_entry "$autostart_entry" 'X-GNOME-Autostart-enabled=true'
    for size in $icon_sizes; do
        icon="$current_tree/share/icons/hicolor/$size/apps/$id.png"
        [ -f "$icon" ] || continue
        mkdir -p "$data_root/icons/hicolor/$size/apps"
        cp -f "$icon" "$data_root/icons/hicolor/$size/apps/$id.png"
    done
    refresh_caches
    say "Kelvora $version is installed: start it from the menu or with $launcher"
}

case "${1:-}" in
    '') install_tree "$0" ;;
    --uninstall) uninstall ;;
    *)
        printf 'usage: %s [--uninstall]\n' "$0" >&2
        exit 2
        ;;
esac
