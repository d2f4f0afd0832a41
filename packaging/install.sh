#!/bin/sh
# Installs Kelvora for the current user, without root, from the folder this script is in:
#   ./install.sh              install (or update to) this version and make it the current one
#   ./install.sh --uninstall  remove the program, its launcher, menu and autostart entries, its
#                             downloaded updates and its web data (the shop's sign-in); the
#                             printer settings and the activity logs of this PC stay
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
state_root="$HOME/.local/state"
case "${XDG_STATE_HOME:-}" in /*) state_root=$XDG_STATE_HOME ;; esac
cache_root="$HOME/.cache"
case "${XDG_CACHE_HOME:-}" in /*) cache_root=$XDG_CACHE_HOME ;; esac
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

# Writes FILE from the packaged desktop entry with the Exec line pointing at PROGRAM, through a
# temporary file renamed into place.
write_entry() {
    file=$1
    extra=$2
    mkdir -p "$(dirname "$file")"
    tmp="$file.tmp.$$"
    exec_line="Exec=$(exec_value "$entry_program")"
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

# The lines of an existing autostart entry that say the user switched it off (desktop settings
# write X-GNOME-Autostart-enabled=false or Hidden=true into this very file): a new version keeps
# the user's choice.
autostart_lines() {
    enabled=true
    hidden=''
    if [ -f "$autostart_entry" ]; then
        if grep -Eq '^X-GNOME-Autostart-enabled[[:space:]]*=[[:space:]]*false[[:space:]]*$' "$autostart_entry"; then
            enabled=false
        fi
        if grep -Eq '^Hidden[[:space:]]*=[[:space:]]*true[[:space:]]*$' "$autostart_entry"; then
            hidden='
Hidden=true'
        fi
    fi
    printf 'X-GNOME-Autostart-enabled=%s%s' "$enabled" "$hidden"
}

# Fails while a program of this install runs: it would write its web data back, and its files go.
refuse_while_running() {
    [ -d "$base" ] || return 0
    real_base=$(CDPATH='' cd -- "$base" && pwd -P) || return 0
    for exe in /proc/[0-9]*/exe; do
        target=$(readlink "$exe" 2>/dev/null) || continue
        case "$target" in
            "$real_base"/versions/*) fail "Kelvora is running ($target): quit it from its tray menu first" ;;
        esac
    done
}

uninstall() {
    refuse_while_running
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
    # Downloaded updates, and the web data with the shop's session cookies: nobody who uses this
    # PC later should find the shop signed in.
    rm -rf "$state_root/$id/updates" "$data_root/$id" "$cache_root/$id"
    refresh_caches
    say "Kelvora is removed, with its downloaded updates and its web data (the shop's sign-in)."
    say "Kept: the printer settings in $config_root/$id and the activity logs in $state_root/$id/logs."
}

install_tree() {
    src=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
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
    entry_program=$launcher
    if [ -e "$launcher" ] && [ ! -L "$launcher" ]; then
        # The menu and the session start the program itself, not the user's file.
        entry_program="$base/current/$name"
        say "warning: $launcher is a file of your own; it is left as it is, and the menu and autostart entries start $entry_program" >&2
    else
        rm -f "$launcher.tmp.$$"
        ln -s "$base/current/$name" "$launcher.tmp.$$"
        mv -T "$launcher.tmp.$$" "$launcher"
    fi
    write_entry "$menu_entry" ''
    write_entry "$autostart_entry" "$(autostart_lines)"
    for size in $icon_sizes; do
        icon="$current_tree/share/icons/hicolor/$size/apps/$id.png"
        [ -f "$icon" ] || continue
        mkdir -p "$data_root/icons/hicolor/$size/apps"
        cp -f "$icon" "$data_root/icons/hicolor/$size/apps/$id.png"
    done
    refresh_caches
    say "Kelvora $version is installed: start it from the menu or with $entry_program"
}

case "${1:-}" in
    '') install_tree "$0" ;;
    --uninstall) uninstall ;;
    *)
        printf 'usage: %s [--uninstall]\n' "$0" >&2
        exit 2
        ;;
esac
