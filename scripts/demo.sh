#!/usr/bin/env bash
# Installs what is needed, builds and starts the application against the stand-in
# service on this machine. With no display, it runs on a private virtual desktop and saves a
# screenshot every few seconds to build/demo-screen.png.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh"
"$root/scripts/build.sh" test

run_dir=$(mktemp -d /tmp/kv-demo.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  rm -rf "$run_dir"
}
trap cleanup EXIT

headless=0
if [ -z "${DISPLAY:-}" ]; then
  headless=1
  # shellcheck source=../tests/e2e/desktop.sh
  source "$root/tests/e2e/desktop.sh"
  kv_desktop_start
  trap 'cleanup; kv_desktop_stop' EXIT
fi

# The demo keeps its own settings, web data and logs apart from a real installation.
export XDG_CONFIG_HOME="$run_dir/config" XDG_DATA_HOME="$run_dir/data"
export XDG_CACHE_HOME="$run_dir/cache" XDG_STATE_HOME="$run_dir/state"

# The stand-in service plays Kelvora on this machine, on loopback only. It stops with this script.
if (exec 3<>/dev/tcp/127.0.0.1/18443) 2>/dev/null; then
  echo "Port 18443 is in use (another stand-in service or a test run?): stop it first." >&2
  exit 1
fi
secret="$run_dir/control-secret"
(umask 077 && head -c 24 /dev/urandom | od -An -tx1 | tr -d ' \n' >"$secret")
"$root/build/kv-standin" --port 18443 --cert "$root/build/standin/server.pem" \
  --key "$root/build/standin/server.key" --secret-file "$secret" >"$run_dir/standin.log" 2>&1 &
pids+=("$!")
for _ in $(seq 100); do
  grep -q "listening on" "$run_dir/standin.log" && break
  sleep 0.1
done
grep -q "listening on" "$run_dir/standin.log" || { cat "$run_dir/standin.log" >&2; exit 1; }

cat <<'ACCOUNTS'
The stand-in service runs at https://localhost:18443. Demo accounts:
  demo@kelvora.test / kelvora-demo   a shop with a site: signs in
  new@kelvora.test  / kelvora-new    no site yet: shows "Finish setup on the web"
  any other password                 "Wrong email or password"
ACCOUNTS

echo "Starting Kelvora Desktop (test build, stand-in service) ..."
"$root/build/kelvora-desktop" &
app=$!
pids+=("$app")

if [ "$headless" -eq 1 ]; then
  echo "No display found: the application runs on a virtual desktop."
  echo "A screenshot is saved to build/demo-screen.png every 5 seconds; press Ctrl-C to stop."
  while kill -0 "$app" 2>/dev/null; do
    sleep 5
    /usr/bin/python3 "$root/scripts/screenshot.py" "$root/build/demo-screen.png" 2>/dev/null || true
  done
else
  wait "$app"
fi
