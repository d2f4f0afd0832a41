#!/usr/bin/env bash
# Installs what is needed, builds and starts the application against the stand-in service on
# this machine, with two virtual printers on a private CUPS: "Kitchen" (raw ESC/POS) and
# "Receipt". The stand-in's demo shop takes a new order every 30 s; every kitchen ticket and
# receipt becomes a picture in build/demo-prints/, told on one line as it lands. With no display
# it runs on a private virtual desktop, signs in with the demo account by itself and saves a
# screenshot every few seconds to build/demo-screen.png.
#
#   scripts/demo.sh [--interval SECONDS] [--lang bn|en] [--prints DIR] [--no-build]
#                   [--until-printed [--limit SECONDS]]
#
# --interval: seconds between the demo shop's orders. --lang: the application's language on the
# login screen (headless) and the language the shop writes its dishes and bills in.
# --until-printed: stop once a kitchen ticket and a receipt were printed (fails after --limit).
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

usage() {
  sed -n '/^#   scripts/,/^#$/p' "$0" | sed 's/^# \{0,1\}//' >&2
  exit 2
}

build=1 interval=30 lang="" prints="$root/build/demo-prints" until_printed=0 limit=180
while [ $# -gt 0 ]; do
  case "$1" in
    --interval) interval=${2:?}; shift 2 ;;
    --lang) lang=${2:?}; shift 2 ;;
    --prints) prints=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    --until-printed) until_printed=1; shift ;;
    --limit) limit=${2:?}; shift 2 ;;
    *) usage ;;
  esac
done
case "$lang" in ""|bn|en) ;; *) usage ;; esac

if [ "$build" -eq 1 ]; then
  "$root/scripts/install-deps.sh"
  "$root/scripts/build.sh" test
fi
started=$(date +%s.%N)

run_dir=$(mktemp -d /tmp/kv-demo.XXXXXX)
touch "$run_dir/started"
mkdir -p "$prints"
pids=()
desktop=0
printers=0

# The closing note: what this run printed.
closing_note() {
  local files kitchen receipt
  files=$(find "$prints" -maxdepth 1 -name '*.png' -newer "$run_dir/started" 2>/dev/null | sort)
  kitchen=$(grep -c -- '-kitchen\.png$' <<<"$files" || true)
  receipt=$(grep -c -- '-receipt-[0-9]*\.png$' <<<"$files" || true)
  if [ -z "$files" ]; then
    echo "Nothing was printed in this run."
    return
  fi
  echo "This run printed $kitchen kitchen ticket(s) and $receipt receipt page(s), in ${prints#"$root/"}/:"
  while read -r f; do echo "  ${f#"$root/"}"; done <<<"$files"
}

cleanup() {
  local rc=$? i
  trap - EXIT INT TERM
  # Ctrl-C reaches the whole terminal's group: some of what is stopped here is gone already.
  set +e
  # Newest first: the application (or the automation driving it) before what it talks to.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do wait "${pids[i]}" 2>/dev/null || true; done
  [ "$printers" -eq 1 ] && kv_demo_printers_stop
  [ "$desktop" -eq 1 ] && kv_desktop_stop
  echo
  closing_note
  rm -rf "$run_dir"
  exit "$rc"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  # shellcheck source=../tests/e2e/desktop.sh
  source "$root/tests/e2e/desktop.sh"
  desktop=1
  kv_desktop_start
  # kv_desktop_start sets its own exit trap; this script's cleanup stops the desktop too.
  trap cleanup EXIT
fi

# The demo keeps its own settings, web data and logs apart from a real installation.
export XDG_CONFIG_HOME="$run_dir/config" XDG_DATA_HOME="$run_dir/data"
export XDG_CACHE_HOME="$run_dir/cache" XDG_STATE_HOME="$run_dir/state"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_STATE_HOME"

# The virtual printers; CUPS_SERVER points the application at their print server.
# shellcheck source=demo-printers.sh
source "$root/scripts/demo-printers.sh"
printers=1
kv_demo_printers_start "$prints"

# Signing in prints with no set-up: the demo shop (id 1001) has its Grill (1) and Bar (2) print on
# "Kitchen", which takes ESC/POS, and bills on "Receipt". The Printers window shows and changes it.
app_config="$XDG_CONFIG_HOME/app.kelvora.Desktop"
mkdir -p "$app_config"
cat >"$app_config/printer.json" <<'JSON'
{"receipt": "Receipt", "shop": 1001, "stations": {"1": "Kitchen", "2": "Kitchen"}, "raw": ["Kitchen"]}
JSON

# The stand-in service plays Kelvora on this machine, on loopback only, on the port this build
# talks to. It stops with this script.
port=$(sed -n 's/^KV_SERVICE_PORT:STRING=\([0-9]*\)$/\1/p' "$root/build/CMakeCache.txt" 2>/dev/null)
port=${port:-18443}
if (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null; then
  echo "Port $port is in use (another stand-in service or a test run?): stop it first." >&2
  exit 1
fi
secret="$run_dir/control-secret"
(umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$secret")
"$root/build/kv-standin" --port "$port" --cert "$root/build/standin/server.pem" \
  --key "$root/build/standin/server.key" --secret-file "$secret" \
  --demo --demo-interval "$interval" ${lang:+--demo-lang "$lang"} >"$run_dir/standin.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  grep -q "listening on" "$run_dir/standin.log" && break
  sleep 0.1
done
grep -q "listening on" "$run_dir/standin.log" || { cat "$run_dir/standin.log" >&2; exit 1; }

cat <<ACCOUNTS
The stand-in service runs at https://localhost:$port. Demo accounts:
  demo@kelvora.test / kelvora-demo   a shop with a site: signs in
  new@kelvora.test  / kelvora-new    no site yet: shows "Finish setup on the web"
  any other password                 "Wrong email or password"
Once signed in, the demo shop takes an order every $interval s (a kitchen ticket each, a bill
every third one, printed from the bill page). Prints land in ${prints#"$root/"}/:
ACCOUNTS

narrate=(--kitchen "$KV_CUPS_DIR/kitchen.out" --receipt "$KV_CUPS_DIR/receipt.out"
  --print-log "$XDG_STATE_HOME/app.kelvora.Desktop/logs/print.log" --started "$started")
[ "$until_printed" -eq 1 ] && narrate+=(--until-printed)
python3 -u "$root/scripts/demo-narrate.py" "${narrate[@]}" &
narrator=$!
pids+=("$narrator")

echo "Starting Kelvora Desktop (test build, stand-in service) ..."
if [ "$headless" -eq 1 ]; then
  "$root/tests/node-setup.sh"
  KV_DEMO_LANG="$lang" node "$root/scripts/demo-signin.mjs" &
  app=$!
  pids+=("$app")
  echo "No display found: the application runs on a virtual desktop and signs in by itself."
  echo "A screenshot is saved to build/demo-screen.png every 5 seconds; press Ctrl-C to stop."
else
  "$root/build/kelvora-desktop" &
  app=$!
  pids+=("$app")
fi

# Short sleeps, so that Ctrl-C ends the demo at once.
waited=0
while kill -0 "$app" 2>/dev/null; do
  if [ "$until_printed" -eq 1 ] && ! kill -0 "$narrator" 2>/dev/null; then
    wait "$narrator" && exit 0
    exit 1
  fi
  if [ "$until_printed" -eq 1 ] && [ "$waited" -ge "$((limit * 2))" ]; then
    echo "No kitchen ticket and receipt within $limit s." >&2
    exit 1
  fi
  sleep 0.5
  waited=$((waited + 1))
  if [ "$headless" -eq 1 ] && [ $((waited % 10)) -eq 0 ]; then
    /usr/bin/python3 "$root/scripts/screenshot.py" "$root/build/demo-screen.png" 2>/dev/null || true
  fi
done
wait "$app" || true
[ "$until_printed" -eq 0 ]
