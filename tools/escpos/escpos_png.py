#!/usr/bin/env python3
"""Turns an ESC/POS raster ticket into a PNG picture of the paper, one pixel per printed dot.

  escpos_png.py decode TICKET.bin OUT.png
  escpos_png.py serve --port PORT --out DIR [--kind kitchen|receipt] [--port-file FILE]

`serve` is the loopback receiver behind a socket print queue: every connection is one job; its
picture lands in DIR named by time and kind, and one line per printout goes to standard output.
A kitchen queue sends raw ESC/POS: a stream that is not a raster ticket is an error, never a
picture. A receipt queue sends the PDF of a printed page, drawn with pdftoppm (poppler-utils).
"""
import argparse
import datetime
import os
import socket
import struct
import subprocess
import sys
import zlib


class NotATicket(ValueError):
    pass


def decode(data):
    """Returns (width in dots, list of rows as bytes) of the raster bands in `data`."""
    at = 0
    width_bytes = None
    rows = []
    seen_init = False

    def need(n):
        if at + n > len(data):
            raise NotATicket(f"not a raster ticket: the stream ends inside a command at byte {at}")

    while at < len(data):
        b = data[at]
        if b == 0x1B:
            need(2)
            op = data[at + 1]
            if op == 0x40:  # ESC @: initialise
                seen_init = True
                at += 2
                continue
            if op == 0x64:  # ESC d n: print and feed n lines
                need(3)
                at += 3
                continue
            raise NotATicket(f"not a raster ticket: unknown command ESC 0x{op:02x} at byte {at}")
        if b == 0x1D:
            need(2)
            op = data[at + 1]
            if op == 0x76:  # GS v 0 m xL xH yL yH d1...dk: one raster band
                need(8)
                if data[at + 2] != 0x30:
                    raise NotATicket(f"not a raster ticket: GS v without 0 at byte {at}")
                mode = data[at + 3]
                if mode not in (0, 48):
                    raise NotATicket(f"not a raster ticket: raster mode {mode} (only normal size is printed) at byte {at}")
                bx, by = struct.unpack_from("<HH", data, at + 4)
                if bx == 0 or by == 0:
                    raise NotATicket(f"not a raster ticket: an empty band at byte {at}")
                if width_bytes is not None and bx != width_bytes:
                    raise NotATicket(f"not a raster ticket: bands of {width_bytes} and {bx} bytes a row")
                width_bytes = bx
                at += 8
                need(bx * by)
                for r in range(by):
                    rows.append(bytes(data[at + r * bx: at + (r + 1) * bx]))
                at += bx * by
                continue
            if op == 0x56:  # GS V m [n]: cut
                need(3)
                m = data[at + 2]
                if m in (0, 1, 48, 49):
                    at += 3
                elif m in (65, 66, 97, 98, 103, 104):
                    need(4)
                    at += 4
                else:
                    raise NotATicket(f"not a raster ticket: unknown cut mode {m} at byte {at}")
                continue
            raise NotATicket(f"not a raster ticket: unknown command GS 0x{op:02x} at byte {at}")
        if b in (0x0A, 0x0D):  # bare line feeds between commands
            at += 1
            continue
        raise NotATicket(f"not a raster ticket: unexpected byte 0x{b:02x} at byte {at}")
    if not seen_init:
        raise NotATicket("not a raster ticket: it does not start the printer (ESC @)")
    if not rows:
        raise NotATicket("not a raster ticket: no raster band")
    return width_bytes * 8, rows


def png_bytes(width, rows):
    """A 1-bit grey PNG: a set bit of the ticket (black dot) is a 0 (black) pixel."""
    raw = bytearray()
    for row in rows:
        raw.append(0)  # filter: none
        raw.extend(bytes(v ^ 0xFF for v in row))

    def chunk(kind, body):
        return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

    ihdr = struct.pack(">IIBBBBB", width, len(rows), 1, 0, 0, 0, 0)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(bytes(raw), 9))
            + chunk(b"IEND", b""))


def write_png(path, width, rows):
    tmp = f"{path}.part"
    with open(tmp, "wb") as f:
        f.write(png_bytes(width, rows))
    os.replace(tmp, path)


def serve(port, out, kind, port_file=None):
    os.makedirs(out, exist_ok=True)
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    listener.bind(("127.0.0.1", port))
    listener.listen(8)
    if port_file:
        # Port 0 picks a free one: tell the caller which, once connections are accepted.
        with open(port_file + ".part", "w") as f:
            f.write(str(listener.getsockname()[1]))
        os.replace(port_file + ".part", port_file)
    while True:
        conn, _ = listener.accept()
        with conn:
            chunks = []
            while True:
                got = conn.recv(65536)
                if not got:
                    break
                chunks.append(got)
        data = b"".join(chunks)
        if not data:
            continue  # the print backend's own connection checks
        stamp = datetime.datetime.now().strftime("%Y%m%d-%H%M%S-%f")[:-3]
        base = os.path.join(out, f"{stamp}-{kind}")
        if kind == "receipt":
            receive_pdf(data, base)
            continue
        try:
            width, rows = decode(data)
        except NotATicket as e:
            # Keep what arrived, so that nothing sent to the printer is lost from view.
            with open(base + ".bin", "wb") as f:
                f.write(data)
            print(f"{kind}: {e} ({len(data)} bytes kept in {base}.bin)", flush=True)
            continue
        write_png(base + ".png", width, rows)
        print(f"{kind} ticket → {base}.png", flush=True)


def receive_pdf(data, base):
    if not data.startswith(b"%PDF-"):
        with open(base + ".bin", "wb") as f:
            f.write(data)
        print(f"receipt: not a PDF ({len(data)} bytes kept in {base}.bin)", flush=True)
        return
    with open(base + ".pdf", "wb") as f:
        f.write(data)
    # 203 dpi and black-or-white are what a thermal receipt printer makes of the page: the
    # picture shows the paper as it would come out, one pixel per dot.
    run = subprocess.run(["pdftoppm", "-png", "-mono", "-r", "203", base + ".pdf", base],
                         capture_output=True, text=True)
    if run.returncode != 0:
        print(f"receipt: pdftoppm failed: {run.stderr.strip()} (kept in {base}.pdf)", flush=True)
        return
    folder, stem = os.path.split(base)
    pages = sorted(f for f in os.listdir(folder) if f.startswith(stem + "-") and f.endswith(".png"))
    for page in pages:
        print(f"receipt → {os.path.join(folder, page)}", flush=True)


def main(argv):
    p = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    sub = p.add_subparsers(dest="verb", required=True)
    d = sub.add_parser("decode")
    d.add_argument("ticket")
    d.add_argument("png")
    s = sub.add_parser("serve")
    s.add_argument("--port", type=int, required=True)
    s.add_argument("--out", required=True)
    s.add_argument("--kind", choices=["kitchen", "receipt"], default="kitchen")
    s.add_argument("--port-file", help="write the port listened on here (with --port 0)")
    a = p.parse_args(argv)
    if a.verb == "decode":
        with open(a.ticket, "rb") as f:
            data = f.read()
        try:
            width, rows = decode(data)
        except NotATicket as e:
            print(f"{a.ticket}: {e}", file=sys.stderr)
            return 1
        write_png(a.png, width, rows)
        print(f"{a.png}: {width} × {len(rows)} dots")
        return 0
    try:
        serve(a.port, a.out, a.kind, a.port_file)
    except KeyboardInterrupt:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
