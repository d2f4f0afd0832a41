#!/usr/bin/env bash
# Demo suite: scripts/demo.sh with no display, as a newcomer without a printer runs it. It must
# sign in by itself and, with orders every few seconds, print a kitchen ticket and a receipt as
# pictures of real paper, telling each on one line; Ctrl-C must end it with its closing note and
# leave nothing of it running. Appends "demo <passed> <failed>".
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)

passed=0
failed=0
ok() { passed=$((passed + 1)); echo "ok: $1"; }
bad() { failed=$((failed + 1)); echo "FAILED: $1"; }
report() {
  echo "demo $passed $failed" >>"${KV_RESULTS:-/dev/null}"
  echo "demo: $passed passed, $failed failed"
}

for f in build/kelvora-desktop build/kv-standin; do
  if [ ! -x "$root/$f" ]; then
    echo "missing $root/$f (run scripts/build.sh test first)" >&2
    bad "the build is there"
    report
    exit 1
  fi
done
"$root/tests/node-setup.sh" || { bad "node packages"; report; exit 1; }

work=$(mktemp -d /tmp/kv-demo-test.XXXXXX)
log="$work/demo.log"
prints="$work/prints"
demo=""
cleanup() {
  # Only if the test itself failed to end it: the demo is stopped like a user would, then hard.
  if [ -n "$demo" ] && kill -0 "$demo" 2>/dev/null; then
    kill -INT -- "-$demo" 2>/dev/null
    sleep 10
    kill -KILL "$demo" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

# Every process of this run carries the mark in its environment, so the test can tell whether
# anything of it is left.
mark="kv-demo-test-$$-$RANDOM"
left_over() {
  grep -lsa "KV_DEMO_TEST_MARK=$mark" /proc/[0-9]*/environ 2>/dev/null | grep -v "^/proc/$$/" || true
}

since() { awk -v a="$1" -v b="$(date +%s.%N)" 'BEGIN { printf "%.1f", b - a }'; }

# An order every 4 s: the first ticket and bill come right after the sign-in either way, later
# ones prove the shop keeps ordering.
begin=$(date +%s.%N)
# Job control gives the demo a process group of its own that does not ignore Ctrl-C, as in a
# terminal.
set -m
(cd "$root" && exec env -u DISPLAY KV_DEMO_TEST_MARK="$mark" \
  "$root/scripts/demo.sh" --no-build --interval 4 --prints "$prints") >"$log" 2>&1 &
demo=$!
set +m

kitchen_line="" receipt_line="" t_kitchen="" t_receipt=""
for _ in $(seq 1 300); do
  if [ -z "$kitchen_line" ]; then
    kitchen_line=$(grep -m1 -E '^kitchen ticket #[0-9]+ → .+-kitchen\.png$' "$log")
    [ -n "$kitchen_line" ] && t_kitchen=$(since "$begin")
  fi
  if [ -z "$receipt_line" ]; then
    receipt_line=$(grep -m1 -E '^receipt → .+-receipt-1\.png$' "$log")
    [ -n "$receipt_line" ] && t_receipt=$(since "$begin")
  fi
  [ -n "$kitchen_line" ] && [ -n "$receipt_line" ] && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.5
done
echo "first kitchen ticket line after ${t_kitchen:-—} s, first receipt line after ${t_receipt:-—} s"

# The orders are news too: the application's next pulse announces them on the demo's own
# notification server (found by the mark; the application speaks Bengali unless told).
notice=""
for _ in $(seq 1 80); do
  for p in $(left_over); do
    p=${p#/proc/}
    p=${p%/environ}
    cmd=$({ tr '\0' '\n' <"/proc/$p/cmdline"; } 2>/dev/null)
    grep -q '^notification_daemon$' <<<"$cmd" || continue
    file=$(grep -A1 '^-l$' <<<"$cmd" | tail -n1)
    notice=$(grep -m1 -o 'নতুন অর্ডার #1[0-9]*[^"]*' "$file" 2>/dev/null)
  done
  [ -n "$notice" ] && break
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.5
done
[ -n "$notice" ] && ok "a demo order is announced: $notice" || bad "a demo order is announced"

# Ctrl-C, as a user at the terminal ends it: the whole foreground group gets it.
kill -INT -- "-$demo" 2>/dev/null
for _ in $(seq 1 60); do
  kill -0 "$demo" 2>/dev/null || break
  sleep 0.5
done
if kill -0 "$demo" 2>/dev/null; then
  bad "Ctrl-C ends the demo within 30 s"
else
  wait "$demo"
  rc=$?
  [ "$rc" -eq 130 ] && ok "Ctrl-C ends the demo" || bad "Ctrl-C ends the demo (exit $rc, not 130)"
  demo=""
fi
sleep 1
rest=$(left_over)
if [ -z "$rest" ]; then
  ok "nothing of the demo is left running"
else
  bad "processes left running: $(for p in $rest; do p=${p#/proc/}; p=${p%/environ}; { tr '\0' ' ' </proc/$p/cmdline; } 2>/dev/null; echo; done)"
fi

# "kitchen ticket #101 → <path>" names a ticket picture that is there and is a ticket.
if [ -n "$kitchen_line" ]; then
  ok "a kitchen ticket is told with its order number: $kitchen_line"
  file=${kitchen_line#*→ }
  [ "${file:0:1}" = / ] || file="$root/$file"
  if [ -f "$file" ] && python3 "$here/paper.py" check kitchen "$file"; then
    ok "the kitchen ticket picture is a ticket"
  else
    bad "the kitchen ticket picture is a ticket ($file)"
  fi
else
  bad "a kitchen ticket is told with its order number"
fi
if [ -n "$receipt_line" ]; then
  ok "a receipt is told: $receipt_line"
  file=${receipt_line#*→ }
  [ "${file:0:1}" = / ] || file="$root/$file"
  if [ -f "$file" ] && python3 "$here/paper.py" check receipt "$file"; then
    ok "the receipt picture is a printed bill"
  else
    bad "the receipt picture is a printed bill ($file)"
  fi
else
  bad "a receipt is told"
fi

# The closing note lists what this run printed, files that are there.
if grep -qE '^This run printed [1-9][0-9]* kitchen ticket\(s\) and [1-9][0-9]* receipt page\(s\)' "$log"; then
  listed=$(sed -n '/^This run printed/,$p' "$log" | sed -n 's/^  //p')
  missing=0
  for f in $listed; do [ -f "$f" ] || [ -f "$root/$f" ] || missing=1; done
  [ "$missing" -eq 0 ] && ok "the closing note lists the prints" || bad "the closing note names files that are not there"
else
  bad "the closing note lists the prints"
fi

if [ "$failed" -ne 0 ]; then
  echo "--- the demo's output:"
  cat "$log"
fi
report
[ "$failed" -eq 0 ]
