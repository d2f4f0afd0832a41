#!/usr/bin/env bash
# The local pages in WebKitGTK (tests/pages/*webkit*.test.mjs), in the real application
# (build/kelvora-desktop from scripts/build.sh test, which carries the pages as they were when it
# was built) on the private desktop of the end-to-end rig, which this script starts and stops.
# The application looks for the service on the test build's own port as it starts, so this suite
# never runs beside one that has the stand-in service listening there (scripts/test.sh).
set -uo pipefail
here=$(cd "$(dirname "$0")" && pwd)
pages=$(cd "$here/../pages" && pwd)
"$here/../node-setup.sh" || exit 1
shopt -s nullglob
files=("$pages"/*webkit*.test.mjs)
if [ ${#files[@]} -eq 0 ]; then
  echo "pages_webkit 0 0" >>"${KV_RESULTS:-/dev/null}"
  exit 0
fi
# shellcheck source=../e2e/desktop.sh
source "$here/../e2e/desktop.sh"
kv_desktop_start || { echo "pages_webkit 0 1" >>"${KV_RESULTS:-/dev/null}"; exit 1; }
bash "$here/../node-run.sh" pages_webkit "${files[@]}"
