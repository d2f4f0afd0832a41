#!/usr/bin/env python3
"""Draws ui/logo.png: a round blue mark with a white "K". Run from anywhere; standard library only."""
import math
import os
import struct
import sys
import zlib

SIZE = 256
SS = 3  # samples per pixel side, for soft edges


def seg_dist(px, py, ax, ay, bx, by):
    dx, dy = bx - ax, by - ay
    t = max(0.0, min(1.0, ((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy)))
    return math.hypot(px - (ax + t * dx), py - (ay + t * dy))


def in_k(x, y):
    if 0.31 <= x <= 0.41 and 0.26 <= y <= 0.74:
        return True
    if seg_dist(x, y, 0.41, 0.53, 0.67, 0.27) <= 0.052:
        return True
    return seg_dist(x, y, 0.48, 0.46, 0.69, 0.73) <= 0.052


def pixel(px, py):
    disc = mark = 0
    for sy in range(SS):
        for sx in range(SS):
            x = (px + (sx + 0.5) / SS) / SIZE
            y = (py + (sy + 0.5) / SS) / SIZE
            if (x - 0.5) ** 2 + (y - 0.5) ** 2 <= 0.25:
                disc += 1
                if in_k(x, y):
                    mark += 1
    n = SS * SS
    if disc == 0:
        return (0, 0, 0, 0)
    # Diagonal gradient from the light accent (top left) to the deep one (bottom right).
    t = (px + py) / (2 * SIZE)
    a, b = (0x15, 0x97, 0xF0), (0x0B, 0x5F, 0xC6)
    base = [a[i] + (b[i] - a[i]) * t for i in range(3)]
    w = mark / disc
    rgb = [round(base[i] * (1 - w) + 255 * w) for i in range(3)]
    return (*rgb, round(255 * disc / n))


def png(rows):
    def chunk(kind, data):
        c = kind + data
        return struct.pack(">I", len(data)) + c + struct.pack(">I", zlib.crc32(c) & 0xFFFFFFFF)

    raw = bytearray()
    for row in rows:
        raw.append(1)  # "Sub" filter: smooth gradients pack small
        prev = (0, 0, 0, 0)
        for p in row:
            raw.extend((p[i] - prev[i]) & 0xFF for i in range(4))
            prev = p
    head = struct.pack(">IIBBBBB", SIZE, SIZE, 8, 6, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", head) +
            chunk(b"IDAT", zlib.compress(bytes(raw), 9)) + chunk(b"IEND", b""))


def main():
    out = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
        os.path.dirname(os.path.abspath(__file__)), "..", "ui", "logo.png")
    rows = [[pixel(x, y) for x in range(SIZE)] for y in range(SIZE)]
    with open(out, "wb") as f:
        f.write(png(rows))


if __name__ == "__main__":
    main()
