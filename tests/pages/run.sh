#!/usr/bin/env bash
# Page suite: the local pages in Chromium (the engine of the Windows web view), driven by
# playwright-core through node's test runner.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../node-setup.sh" || exit 1
shopt -s nullglob
files=("$here"/*.test.mjs)
if [ ${#files[@]} -eq 0 ]; then
  echo "pages 0 0" >>"${KV_RESULTS:-/dev/null}"
  exit 0
fi
bash "$here/../node-run.sh" pages "${files[@]}"
