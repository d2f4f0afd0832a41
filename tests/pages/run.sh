#!/usr/bin/env bash
# Page suite: the local pages in Chromium (the engine of the Windows web view), driven by
# playwright-core through node's test runner; and the pages in WebKitGTK (*webkit*.test.mjs), in
# the real application (build/kelvora-desktop from scripts/build.sh test, which carries the pages
# as they were when it was built) on the private desktop of the end-to-end rig, which this script
# starts and stops.
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/../node-setup.sh" || exit 1
shopt -s nullglob
files=("$here"/*.test.mjs)
if [ ${#files[@]} -eq 0 ]; then
  echo "pages 0 0" >>"${KV_RESULTS:-/dev/null}"
  exit 0
fi
webkit=("$here"/*webkit*.test.mjs)
if [ ${#webkit[@]} -gt 0 ]; then
  # shellcheck source=../e2e/desktop.sh
  source "$here/../e2e/desktop.sh"
  kv_desktop_start || { echo "pages 0 1" >>"${KV_RESULTS:-/dev/null}"; exit 1; }
fi
bash "$here/../node-run.sh" pages "${files[@]}"
