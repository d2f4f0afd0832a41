#!/usr/bin/env bash
# The README's pictures of printouts: for each language, a demo run (scripts/demo.sh, headless,
# signed in by itself in that language, the shop writing in it too) until a kitchen ticket and a
# receipt printed; their pictures are saved as print-kitchen-LANG.png and print-receipt-LANG.png.
# The receipt printer prints on an 80 mm by 200 mm page: its picture is drawn again from the same
# PDF at the same 203 dpi, trimmed to the printed part.
#   scripts/demo-screenshots.sh OUT_DIR   (after scripts/build.sh test)
set -euo pipefail
root=$(CDPATH='' cd -- "$(dirname -- "$0")/.." && pwd)
out=${1:?usage: $0 OUT_DIR}
mkdir -p "$out"
prints=$(mktemp -d /tmp/kv-demo-shots.XXXXXX)
trap 'rm -rf "$prints"' EXIT

for lang in bn en; do
  mkdir -p "$prints/$lang"
  (cd "$root" && env -u DISPLAY "$root/scripts/demo.sh" --no-build --lang "$lang" --until-printed \
    --prints "$prints/$lang")
  kitchen=$(find "$prints/$lang" -name '*-kitchen.png' | sort | head -n1)
  receipt=$(find "$prints/$lang" -name '*-receipt-1.png' | sort | head -n1)
  cp "$kitchen" "$out/print-kitchen-$lang.png"
  read -r x y w h < <(python3 "$root/tests/demo/paper.py" bbox "$receipt")
  m=24
  x=$((x > m ? x - m : 0)) y=$((y > m ? y - m : 0)) w=$((w + 2 * m)) h=$((h + 2 * m))
  pdftoppm -png -mono -r 203 -f 1 -l 1 -x "$x" -y "$y" -W "$w" -H "$h" -singlefile \
    "${receipt%-1.png}.pdf" "$out/print-receipt-$lang"
  echo "saved print-kitchen-$lang.png and print-receipt-$lang.png"
done
