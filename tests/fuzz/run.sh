#!/usr/bin/env bash
# Fuzz suite: builds every tests/fuzz/*_fuzz.cpp with clang, libFuzzer, AddressSanitizer and UBSan
# in build-fuzz/, then runs each target for a while (30 s each; more with an argument or
# KV_FUZZ_SECONDS). Seeds come from tests/fuzz/corpus/<target>/ (never written to); a crashing
# input is kept in build-fuzz/crashes/. Appends "fuzz <passed> <failed>" to $KV_RESULTS: one pass
# per target that ran clean.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
root=$(cd "$here/../.." && pwd)
seconds=${1:-${KV_FUZZ_SECONDS:-30}}
build="$root/build-fuzz"

passed=0
failed=0
report() {
  echo "fuzz $passed $failed" >>"${KV_RESULTS:-/dev/null}"
  echo "fuzz: $passed passed, $failed failed"
}

targets=()
for src in "$here"/*_fuzz.cpp; do
  [ -e "$src" ] && targets+=("$(basename "$src" .cpp)")
done
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets" >&2
  failed=1
  report
  exit 1
fi

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

echo "--- building ${targets[*]} with clang"
if ! "$root/scripts/build.sh" fuzz >&2; then
  failed=${#targets[@]}
  report
  exit 1
fi

for t in "${targets[@]}"; do
  corpus="$work/corpus-$t"
  mkdir -p "$corpus" "$build/crashes"
  seeds=()
  [ -d "$here/corpus/$t" ] && seeds=("$here/corpus/$t")
  echo "--- $t for $seconds s"
  "$build/tests/$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$build/crashes/$t-" "$corpus" "${seeds[@]}" >"$work/run-$t.log" 2>&1
  rc=$?
  runs=$(sed -nE 's/^stat::number_of_executed_units: *([0-9]+).*/\1/p' "$work/run-$t.log" | tail -n1)
  crashes=$(grep -cE '^==[0-9]+==ERROR|^SUMMARY: (Address|UndefinedBehavior)Sanitizer|deadly signal|Test unit written to' "$work/run-$t.log")
  if [ "$rc" -eq 0 ] && [ "$crashes" -eq 0 ] && [ -n "$runs" ]; then
    echo "$t: ${runs} executions, no crash"
    passed=$((passed + 1))
  else
    tail -n 40 "$work/run-$t.log" >&2
    echo "$t: FAILED after ${runs:-?} executions (exit $rc); inputs in $build/crashes/" >&2
    failed=$((failed + 1))
  fi
done

report
[ "$failed" -eq 0 ]
