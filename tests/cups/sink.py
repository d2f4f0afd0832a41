"""A raw network printer on the loopback interface: every connection's bytes go to their own file.

Usage: sink.py OUT_DIR. Listens on 127.0.0.1 on a free port and writes the port to OUT_DIR/port
once it accepts. Connection n is written to OUT_DIR/n.part and renamed to n.bin after the sender
closed its side, so a .bin file is always a whole job.
"""
import os
import socket
import sys
import threading

out = sys.argv[1]
counter = 0
counter_lock = threading.Lock()


def serve(conn):
    global counter
    with counter_lock:
        counter += 1
        n = counter
    part = os.path.join(out, "%06d.part" % n)
    with conn, open(part, "wb") as f:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            f.write(chunk)
        f.flush()
    os.rename(part, os.path.join(out, "%06d.bin" % n))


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
