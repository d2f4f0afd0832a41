#!/usr/bin/env python3
"""Draws the application icon set into icons/: a warm orange rounded square carrying a white
receipt with three lines and a torn edge, and the red unread badge. Plain zlib and struct, no
imaging library.

  make_icons.py [ICON_DIR]
"""
import math
import os
import struct
import sys
import zlib

ORANGE = (232, 93, 4)
DEEP = (180, 60, 0)
WHITE = (255, 255, 255)
INK = (120, 52, 10)


def png(width, height, rgba):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))
    raw = b"".join(b"\0" + bytes(rgba[y * width * 4:(y + 1) * width * 4]) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 6, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b""))


def coverage(inside, x, y, n=4):
    """Fraction of the pixel (x, y) inside the shape, by n × n supersampling."""
    hits = 0
    for i in range(n):
        for j in range(n):
            if inside(x + (i + 0.5) / n, y + (j + 0.5) / n):
                hits += 1
    return hits / (n * n)


def draw(size):
    s = size / 128.0

    def rounded(x, y):
        r, lo, hi = 26 * s, 4 * s, 124 * s
        if not (lo <= x <= hi and lo <= y <= hi):
            return False
        cx = min(max(x, lo + r), hi - r)
        cy = min(max(y, lo + r), hi - r)
        return (x - cx) ** 2 + (y - cy) ** 2 <= r * r

    def receipt(x, y):
        left, right, top, bottom = 36 * s, 92 * s, 24 * s, 100 * s
        if not (left <= x <= right and top <= y):
            return False
        # a zig-zag torn edge at the bottom
        tooth = 8 * s
        phase = ((x - left) % tooth) / tooth
        edge = bottom + (4 * s) * (1 - abs(2 * phase - 1))
        return y <= edge

    def lines(x, y):
        for top, right in ((40, 80), (54, 80), (68, 66)):
            if 46 * s <= x <= right * s and top * s <= y <= (top + 6) * s:
                return True
        return False

    out = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            a = coverage(rounded, x, y)
            if a == 0:
                continue
            t = y / size
            base = tuple(round(ORANGE[k] * (1 - t * 0.35) + DEEP[k] * t * 0.35) for k in range(3))
            r = coverage(receipt, x, y)
            l = coverage(lines, x, y) if r else 0
            col = tuple(round(base[k] * (1 - r) + WHITE[k] * r) for k in range(3))
            col = tuple(round(col[k] * (1 - l) + INK[k] * l) for k in range(3))
            i = (y * size + x) * 4
            out[i:i + 4] = bytes((*col, round(255 * a)))
    return png(size, size, out)


def badge():
    """The unread badge: a red disc in a soft white ring on transparent ground, 32 × 32."""
    size, c, outer, ring = 32, 16.0, 15.0, 3.0
    red = (239, 68, 68)
    out = bytearray(size * size * 4)
    for y in range(size):
        for x in range(size):
            disc = coverage(lambda px, py: math.hypot(px - c, py - c) <= outer, x, y)
            if disc == 0:
                continue
            inner = coverage(lambda px, py: math.hypot(px - c, py - c) <= outer - ring, x, y)
            col = tuple(round(WHITE[k] * (1 - inner) + red[k] * inner) for k in range(3))
            i = (y * size + x) * 4
            out[i:i + 4] = bytes((*col, round(255 * disc)))
    return png(size, size, out)


def ico(pngs):
    head = struct.pack("<HHH", 0, 1, len(pngs))
    offset = 6 + 16 * len(pngs)
    entries, blobs = b"", b""
    for size, data in pngs:
        entries += struct.pack("<BBBBHHII", size % 256, size % 256, 0, 0, 1, 32, len(data), offset)
        offset += len(data)
        blobs += data
    return head + entries + blobs


def icns(pngs):
    body = b"".join(kind + struct.pack(">I", len(data) + 8) + data for kind, data in pngs)
    return b"icns" + struct.pack(">I", len(body) + 8) + body


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "../../icons")
    os.makedirs(out, exist_ok=True)
    p32, p128, p256 = draw(32), draw(128), draw(256)
    for name, data in (("32x32.png", p32), ("128x128.png", p128), ("128x128@2x.png", p256)):
        with open(os.path.join(out, name), "wb") as f:
            f.write(data)
    with open(os.path.join(out, "badge.png"), "wb") as f:
        f.write(badge())
    with open(os.path.join(out, "icon.ico"), "wb") as f:
        f.write(ico([(32, p32), (128, p128), (256, p256)]))
    with open(os.path.join(out, "icon.icns"), "wb") as f:
        f.write(icns([(b"ic07", p128), (b"ic08", p256)]))


if __name__ == "__main__":
    main()
