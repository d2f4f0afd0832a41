#!/usr/bin/env bash
# Fuzz suite: builds every tests/fuzz/*_fuzz.cpp with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ and runs each for KV_FUZZ_SECONDS (30 by default;
# give more for a longer hunt). A target passes when the fuzzer found nothing in that time.
#   KV_FUZZ_SECONDS=600 tests/fuzz/run.sh [target...]
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
seconds=${KV_FUZZ_SECONDS:-30}
dir="$root/build-fuzz"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

"$root/scripts/standin-ca.sh" "$root/build/standin" >/dev/null
if ! CC=clang CXX=clang++ cmake -S "$root" -B "$dir" -DKV_FUZZ=ON -DKV_BUILD_KIND=test \
     -DKV_SERVICE_HOST=localhost -DKV_SERVICE_PORT=18443 -DKV_STANDIN_CA="$root/build/standin/ca.pem" \
     -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/configure.log" 2>&1; then
  cat "$work/configure.log"
  echo "fuzz 0 1" >>"${KV_RESULTS:-/dev/null}"
  exit 1
fi

targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in "$root"/tests/fuzz/*_fuzz.cpp; do
    [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
  done
fi

passed=0
failed=0
for t in "${targets[@]}"; do
  if ! cmake --build "$dir" --target "$t" -j"$(nproc)" >"$work/$t.build.log" 2>&1; then
    grep -E -A5 'error' "$work/$t.build.log" | head -n 60
    echo "$t: build failed"
    failed=$((failed + 1))
    continue
  fi
  corpus="$work/corpus-$t"
  mkdir -p "$corpus"
  seeds="$root/tests/fuzz/corpus/${t%_fuzz}"
  [ -d "$seeds" ] && cp "$seeds"/* "$corpus"/ 2>/dev/null
  log="$work/$t.log"
  (cd "$work" && "$dir/tests/$t" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$work/$t-" "$corpus" >"$log" 2>&1)
  rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+)/\1/p' "$log" | tail -n1)
  if [ $rc -eq 0 ]; then
    echo "$t: ${runs:-0} executions in ${seconds} s, nothing found"
    passed=$((passed + 1))
  else
    grep -E 'broken:|ERROR|SUMMARY|runtime error' "$log" | head -n 20
    for a in "$work/$t-"*; do
      [ -e "$a" ] && { mkdir -p "$root/build-fuzz/findings"; cp "$a" "$root/build-fuzz/findings/"; }
    done
    echo "$t: FAILED after ${runs:-?} executions; inputs kept in build-fuzz/findings/"
    failed=$((failed + 1))
  fi
done
echo "fuzz $passed $failed" >>"${KV_RESULTS:-/dev/null}"
[ "$failed" -eq 0 ]
