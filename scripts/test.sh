#!/usr/bin/env bash
# Installs what the tests need, builds, and runs every suite: unit (CTest), pages (Chromium),
# end to end (the real application under Xvfb). Ends with one line "N passed, N failed".
set -uo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
cd "$root"

"$root/scripts/install-deps.sh" || { echo "0 passed, 1 failed"; exit 1; }
"$root/scripts/build.sh" test || { echo "0 passed, 1 failed"; exit 1; }

export KV_RESULTS
KV_RESULTS=$(mktemp)
trap 'rm -f "$KV_RESULTS"' EXIT

status=0
for suite in "$root"/tests/*/run.sh; do
  name=$(basename "$(dirname "$suite")")
  echo "=== suite: $name"
  before=$(wc -l <"$KV_RESULTS")
  if ! bash "$suite"; then
    status=1
  fi
  # A suite that fell over before it could count anything still counts as one failure.
  if [ "$(wc -l <"$KV_RESULTS")" -eq "$before" ]; then
    echo "$name 0 1" >>"$KV_RESULTS"
  fi
done

passed=0
failed=0
while read -r name p f; do
  echo "  $name: $p passed, $f failed"
  passed=$((passed + p))
  failed=$((failed + f))
done <"$KV_RESULTS"
[ "$failed" -eq 0 ] || status=1
echo "$passed passed, $failed failed"
exit $status
