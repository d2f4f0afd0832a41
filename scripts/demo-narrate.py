#!/usr/bin/env python3
"""Tells the demo's printouts, one line each, as they land:

  kitchen ticket #101 → build/demo-prints/20261213-071502-123-kitchen.png
  receipt → build/demo-prints/20261213-071503-456-receipt-1.png

It follows what the virtual printers say (one file each) and the application's print.log: the
printer knows the picture, the application knows which order the ticket was for. Tickets print
one after the other, so the n-th picture of the kitchen printer is the n-th ticket the
application logged as printed there.

  demo-narrate.py --kitchen FILE --receipt FILE --print-log FILE [--printer Kitchen]
                  [--started EPOCH] [--until-printed]

--until-printed ends once a kitchen ticket and a receipt were told, with a line saying how long
each took after --started.
"""
import argparse
import os
import re
import sys
import time

KOT = re.compile(r"^(?:\S+ v\S+ )?KOT #(\S*) (.*) → (.+?) (ok|FAILED .*)$")
PICTURE = re.compile(r"^(kitchen ticket|receipt) → (.+\.png)$")
UNPAIRED_AFTER = 20.0  # seconds a picture or a log line waits for its other half


class Follow:
    """The lines a growing file gains, from its start; a missing file has none yet."""

    def __init__(self, path):
        self.path = path
        self.at = 0
        self.rest = b""

    def lines(self):
        try:
            with open(self.path, "rb") as f:
                # A log that grew too big starts over as a new file.
                if os.fstat(f.fileno()).st_size < self.at:
                    self.at, self.rest = 0, b""
                f.seek(self.at)
                data = f.read()
        except FileNotFoundError:
            return []
        self.at += len(data)
        data = self.rest + data
        *whole, self.rest = data.split(b"\n")
        return [line.decode("utf-8", "replace") for line in whole]


def shown(path):
    """The path as the user typed it from the project's folder, where the demo runs."""
    rel = os.path.relpath(path)
    return path if rel.startswith("..") else rel


def main(argv):
    p = argparse.ArgumentParser()
    p.add_argument("--kitchen", required=True)
    p.add_argument("--receipt", required=True)
    p.add_argument("--print-log", required=True)
    p.add_argument("--printer", default="Kitchen")
    p.add_argument("--started", type=float, default=time.time())
    p.add_argument("--until-printed", action="store_true")
    a = p.parse_args(argv)

    kitchen, receipt, log = Follow(a.kitchen), Follow(a.receipt), Follow(a.print_log)
    pictures = []  # (arrived, path) of kitchen tickets not yet paired
    logged = []  # (arrived, number, error or None) of tickets the application logged
    first = {}

    def say(kind, text):
        print(text, flush=True)
        first.setdefault(kind, time.time() - a.started)

    while True:
        now = time.time()
        for line in kitchen.lines():
            m = PICTURE.match(line)
            if m and m.group(1) == "kitchen ticket":
                pictures.append((now, m.group(2)))
            elif line:
                say("kitchen-error", f"kitchen printer: {line}")
        for line in receipt.lines():
            m = PICTURE.match(line)
            if m and m.group(1) == "receipt":
                say("receipt", f"receipt → {shown(m.group(2))}")
            elif line:
                say("receipt-error", f"receipt printer: {line}")
        for line in log.lines():
            m = KOT.match(line)
            if not m or m.group(3) != a.printer:
                continue
            logged.append((now, m.group(1), None if m.group(4) == "ok" else m.group(4)[7:]))
        # In the order the application logged them: a failed ticket has no picture.
        while logged:
            _, number, error = logged[0]
            if error is not None:
                say("kitchen-error", f"kitchen ticket #{number} did not print: {error}")
            elif pictures:
                say("kitchen", f"kitchen ticket #{number} → {shown(pictures.pop(0)[1])}")
            elif now - logged[0][0] > UNPAIRED_AFTER:
                say("kitchen-error", f"kitchen ticket #{number} was sent, but no picture came")
            else:
                break
            logged.pop(0)
        # A picture that stays alone is told as it is rather than kept back.
        while pictures and now - pictures[0][0] > UNPAIRED_AFTER:
            say("kitchen", f"kitchen ticket → {shown(pictures.pop(0)[1])}")
        if a.until_printed and "kitchen" in first and "receipt" in first:
            print(f"first kitchen ticket after {first['kitchen']:.1f} s, "
                  f"first receipt after {first['receipt']:.1f} s", flush=True)
            return 0
        time.sleep(0.2)


if __name__ == "__main__":
    try:
        sys.exit(main(sys.argv[1:]))
    except KeyboardInterrupt:
        sys.exit(130)
