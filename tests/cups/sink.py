"""A raw network printer on the loopback interface: every connection's bytes go to their own file.

Usage: sink.py OUT_DIR [MODE]. Listens on 127.0.0.1 on a free port and writes the port to
OUT_DIR/port once it accepts. Connection n is written to OUT_DIR/n.part and renamed to n.bin after
the sender closed its side, so a .bin file is always a whole job.

MODE is how the printer behaves, as printers that misbehave do:
  normal      reads everything at once and closes when the sender is done (the default)
  slow:S      waits S seconds after each connection before it reads anything (a printer waking up)
  silent      reads everything, then never closes: the sender waits for it to finish for ever
  reset       reads the first few bytes of each connection, then drops it with a reset
  noread      takes the connection and never reads a byte of it
Connections the scheduler makes only to look at the printer (no bytes) leave no file.
"""
import os
import socket
import struct
import sys
import threading
import time

out = sys.argv[1]
mode = sys.argv[2] if len(sys.argv) > 2 else "normal"
counter = 0
counter_lock = threading.Lock()
held = []


def next_number():
    global counter
    with counter_lock:
        counter += 1
        return counter


def serve(conn):
    if mode == "reset":
        conn.recv(4096)
        conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        conn.close()
        return
    if mode == "noread":
        held.append(conn)
        return
    if mode.startswith("slow:"):
        time.sleep(float(mode[5:]))
    n = next_number()
    part = os.path.join(out, "%06d.part" % n)
    total = 0
    with open(part, "wb") as f:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            f.write(chunk)
            total += len(chunk)
        f.flush()
    if mode == "silent":
        held.append(conn)
    else:
        conn.close()
    if total:
        os.rename(part, os.path.join(out, "%06d.bin" % n))
    else:
        os.remove(part)


def main():
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", 0))
    srv.listen(16)
    tmp = os.path.join(out, "port.tmp")
    with open(tmp, "w") as f:
        f.write(str(srv.getsockname()[1]))
    os.rename(tmp, os.path.join(out, "port"))
    while True:
        conn, _ = srv.accept()
        threading.Thread(target=serve, args=(conn,), daemon=True).start()


main()
