# A private desktop for the real application: Xvfb, a window manager, a quiet private D-Bus session
# bus, a notification server that records what it is sent and a tray (a status notifier watcher,
# as a panel runs one) that takes the application's icon. Source this file, then call
# kv_desktop_start; kv_desktop_stop (also set as an EXIT trap) stops everything by process id.
#   exports: KV_RUN_DIR DISPLAY DBUS_SESSION_BUS_ADDRESS KV_NOTIFY_LOG NO_AT_BRIDGE

kv_desktop_pids=()

kv_desktop_stop() {
  local pid
  for pid in "${kv_desktop_pids[@]}"; do
    kill "$pid" 2>/dev/null
  done
  for pid in "${kv_desktop_pids[@]}"; do
    wait "$pid" 2>/dev/null
  done
  kv_desktop_pids=()
  [ -n "${KV_RUN_DIR:-}" ] && rm -rf "$KV_RUN_DIR"
}

kv_wait_for() {  # kv_wait_for SECONDS COMMAND...
  local tries=$(($1 * 20))
  shift
  while ((tries-- > 0)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.05
  done
  return 1
}

kv_desktop_start() {
  KV_RUN_DIR=$(mktemp -d /tmp/kv-e2e.XXXXXX)
  chmod 755 "$KV_RUN_DIR"
  export KV_RUN_DIR
  trap kv_desktop_stop EXIT

  # shellcheck source=../xvfb.sh
  source "$(dirname "${BASH_SOURCE[0]}")/../xvfb.sh"
  kv_xvfb_start "$KV_RUN_DIR/xvfb.log" 1920x1080x24 || return 1
  kv_desktop_pids+=("$KV_XVFB_PID")

  mkdir -p "$KV_RUN_DIR/services"
  cat >"$KV_RUN_DIR/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$KV_RUN_DIR</listen>
  <auth>EXTERNAL</auth>
  <servicedir>$KV_RUN_DIR/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF
  dbus-daemon --config-file="$KV_RUN_DIR/bus.conf" --nofork --print-address=1 \
    >"$KV_RUN_DIR/bus.address" 2>"$KV_RUN_DIR/bus.log" &
  kv_desktop_pids+=($!)
  kv_wait_for 10 test -s "$KV_RUN_DIR/bus.address" || { echo "dbus-daemon did not start" >&2; return 1; }
  DBUS_SESSION_BUS_ADDRESS=$(head -n1 "$KV_RUN_DIR/bus.address")
  export DBUS_SESSION_BUS_ADDRESS
  export NO_AT_BRIDGE=1 GDK_BACKEND=x11

  openbox --sm-disable >"$KV_RUN_DIR/openbox.log" 2>&1 &
  kv_desktop_pids+=($!)

  export KV_NOTIFY_LOG="$KV_RUN_DIR/notify.log"
  /usr/bin/python3 -m dbusmock --template notification_daemon -l "$KV_NOTIFY_LOG" \
    >"$KV_RUN_DIR/dbusmock.out" 2>&1 &
  kv_desktop_pids+=($!)
  kv_wait_for 10 sh -c 'gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.NameHasOwner org.freedesktop.Notifications | grep -q true' ||
    { echo "notification server did not start" >&2; return 1; }
  # Closing the signed-in window goes to the tray only on a desktop that shows the icon.
  /usr/bin/python3 "$(dirname "${BASH_SOURCE[0]}")/lib/sni_watcher.py" "$KV_RUN_DIR/tray.log" \
    >"$KV_RUN_DIR/tray.out" 2>&1 &
  kv_desktop_pids+=($!)
  kv_wait_for 10 sh -c 'gdbus call --session --dest org.freedesktop.DBus --object-path / \
      --method org.freedesktop.DBus.NameHasOwner org.kde.StatusNotifierWatcher | grep -q true' ||
    { echo "the tray did not start" >&2; return 1; }
  kv_wait_for 5 sh -c 'xprop -root _NET_SUPPORTING_WM_CHECK | grep -q window' || true
}
