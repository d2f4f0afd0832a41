#!/usr/bin/env python3
"""Reads a PNG of printed paper (no imaging library needed) and tells whether it is one.

  paper.py check kitchen|receipt FILE   exit 0 when FILE looks like that printout, else 1
  paper.py bbox FILE                    "x y width height" of the printed part, in pixels

A picture of paper is white with dark print on it, laid out in lines of text: a blank page, a
black one or noise fails. Kitchen tickets are drawn one pixel per dot of an 80 mm printer (576
wide).
"""
import struct
import sys
import zlib


def read_png(path):
    """Returns (width, height, rows), each row a list of grey levels 0 (black) … 255 (white)."""
    with open(path, "rb") as f:
        data = f.read()
    if not data.startswith(b"\x89PNG\r\n\x1a\n"):
        raise ValueError("not a PNG")
    at, idat, head = 8, b"", None
    while at < len(data):
        length, kind = struct.unpack_from(">I4s", data, at)
        body = data[at + 8: at + 8 + length]
        at += 12 + length
        if kind == b"IHDR":
            head = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    width, height, depth, colour, _, _, interlace = head
    channels = {0: 1, 2: 3, 4: 2, 6: 4}.get(colour)
    if channels is None or depth not in (1, 8) or interlace:
        raise ValueError(f"PNG kind not read here (colour {colour}, depth {depth})")
    raw = zlib.decompress(idat)
    bpp = max(1, channels * depth // 8)
    stride = (width * channels * depth + 7) // 8
    prev = bytearray(stride)
    rows = []
    for y in range(height):
        line = raw[y * (stride + 1): (y + 1) * (stride + 1)]
        kind, cur = line[0], bytearray(line[1:])
        for i in range(stride):
            a = cur[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                cur[i] = (cur[i] + a) & 0xFF
            elif kind == 2:
                cur[i] = (cur[i] + b) & 0xFF
            elif kind == 3:
                cur[i] = (cur[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                cur[i] = (cur[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 0xFF
        prev = cur
        if depth == 1:
            rows.append([255 if (cur[x >> 3] >> (7 - (x & 7))) & 1 else 0 for x in range(width)])
        else:
            rows.append([cur[x * channels] if channels < 3 else
                         (cur[x * channels] * 3 + cur[x * channels + 1] * 6 + cur[x * channels + 2]) // 10
                         for x in range(width)])
    return width, height, rows


def measure(rows):
    """Share of dark pixels, the printed part's box, and how many lines of print it holds."""
    dark_rows = [sum(1 for v in row if v < 128) for row in rows]
    total = sum(dark_rows)
    pixels = len(rows) * len(rows[0]) if rows else 1
    lines, inside = 0, False
    for n in dark_rows:
        if n and not inside:
            lines += 1
        inside = n > 0
    ys = [y for y, n in enumerate(dark_rows) if n]
    xs = [x for row in rows for x, v in enumerate(row) if v < 128] if ys else []
    box = (min(xs), ys[0], max(xs) - min(xs) + 1, ys[-1] - ys[0] + 1) if ys else None
    return total / pixels, box, lines


def check(kind, path):
    width, height, rows = read_png(path)
    ink, box, lines = measure(rows)
    print(f"{path}: {width}×{height}, {ink:.1%} ink, {lines} lines of print, box {box}")
    problems = []
    if kind == "kitchen" and width != 576:
        problems.append(f"{width} dots wide, not the 576 of an 80 mm ticket")
    if not 0.002 <= ink <= 0.5:
        problems.append(f"{ink:.1%} ink: blank or black, not print on paper")
    if lines < (8 if kind == "kitchen" else 4):
        problems.append(f"only {lines} lines of print")
    for p in problems:
        print(f"  {p}")
    return 1 if problems else 0


def main(argv):
    if len(argv) == 3 and argv[0] == "check" and argv[1] in ("kitchen", "receipt"):
        return check(argv[1], argv[2])
    if len(argv) == 2 and argv[0] == "bbox":
        _, _, rows = read_png(argv[1])
        _, box, _ = measure(rows)
        if not box:
            print(f"{argv[1]}: nothing printed", file=sys.stderr)
            return 1
        print(*box)
        return 0
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
