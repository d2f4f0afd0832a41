#!/usr/bin/python3
"""Reads the private desktop's screen: how many pixels of one colour it shows.

  screen.py count RRGGBB [X Y W H]   prints the number of pixels of that exact colour
  screen.py wait RRGGBB MIN SECONDS  waits until at least MIN of them show; exit 1 on time-out
"""
import sys, time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402


def count(colour, box=None):
    root = Gdk.get_default_root_window()
    x, y, w, h = box or (0, 0, root.get_width(), root.get_height())
    pb = Gdk.pixbuf_get_from_window(root, x, y, w, h)
    if pb is None:
        return 0
    n, stride, data = pb.get_n_channels(), pb.get_rowstride(), pb.get_pixels()
    want = bytes.fromhex(colour)
    total = 0
    for row in range(h):
        line = data[row * stride: row * stride + w * n]
        # Most rows hold no pixel with the colour's red value: skip them cheaply.
        if not line[0::n].count(want[0:1]):
            continue
        total += sum(1 for i in range(0, len(line), n) if line[i:i + 3] == want)
    return total


def main(argv):
    if len(argv) >= 3 and argv[1] == "count":
        box = tuple(int(v) for v in argv[3:7]) if len(argv) >= 7 else None
        print(count(argv[2], box))
        return 0
    if len(argv) == 5 and argv[1] == "wait":
        until = time.monotonic() + float(argv[4])
        last = 0
        while time.monotonic() < until:
            last = count(argv[2])
            if last >= int(argv[3]):
                print(last)
                return 0
            time.sleep(0.2)
        print(last)
        return 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv))
