#!/usr/bin/python3
"""Start-up of the installed release build beside a bare WebKitGTK window loading an empty page
(the floor), in one run on the private desktop (run through startup.sh). The bare window runs
twice: with WebKit's default drawing (hardware acceleration, which under a display without a GPU
sets up software GL before its first paint) and drawn without acceleration, as the application's
windows are; the second is the like-for-like floor.

  shown:   process start -> its window on the screen (the middle of the screen no longer black)
  painted: process start -> the first frame of the local page on the screen (the splash's
           background colour over most of a box in the middle of the screen; the bare window's
           empty page has the same background colour)
  probe:   process start -> the service probe leaves the program (the program's HTTPS client goes
           through a local proxy here, which notes the moment the connection comes in and then
           refuses it: the offline screen follows)

Each start gets a fresh home (no WebKit cache); median of RUNS starts each, taken in turns.
"""
import os, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

import gi

gi.require_version("Gdk", "3.0")
from gi.repository import Gdk  # noqa: E402

RUNS = int(os.environ.get("RUNS", "10"))
BACKGROUND = bytes.fromhex("f8fafc")  # --bg of ui/app.css, light scheme
BARE_PAGE = "data:text/html,<html style='background:%23f8fafc'></html>"


class Proxy:
    """Accepts connections on a loopback port and keeps the time of the first one after arm()."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        self.first = None
        self.lock = threading.Lock()
        threading.Thread(target=self.serve, daemon=True).start()

    def arm(self):
        with self.lock:
            self.first = None

    def serve(self):
        while True:
            conn, _ = self.sock.accept()
            now = time.monotonic()
            with self.lock:
                if self.first is None:
                    self.first = now
            conn.close()


def screen_state(box):
    """(shown, painted) of the box in the middle of the screen."""
    pb = Gdk.pixbuf_get_from_window(Gdk.get_default_root_window(), *box)
    if pb is None or pb.get_n_channels() != 3:
        return False, False
    pixels = pb.get_pixels()
    area = box[2] * box[3]
    return pixels.count(b"\0\0\0") * 10 < area * 6, pixels.count(BACKGROUND) * 10 >= area * 4


def painted(box):
    return screen_state(box)[1]


def env_for(home, proxy):
    env = dict(os.environ)
    env["HOME"] = home
    env.update({k: os.path.join(home, k) for k in
                ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")})
    env["https_proxy"] = env["HTTPS_PROXY"] = f"http://127.0.0.1:{proxy.port}"
    env["no_proxy"] = env["NO_PROXY"] = ""
    return env


def one(cmd, proxy, box, want_probe):
    home = tempfile.mkdtemp(prefix="kv-bench-")
    try:
        proxy.arm()
        env = env_for(home, proxy)
        t0 = time.monotonic()
        proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        shown = paint = probe = None
        deadline = t0 + 30
        while time.monotonic() < deadline:
            is_shown, is_painted = screen_state(box)
            if shown is None and (is_shown or is_painted):
                shown = time.monotonic() - t0
            if paint is None and is_painted:
                paint = time.monotonic() - t0
            if want_probe and probe is None and proxy.first is not None:
                probe = proxy.first - t0
            if paint is not None and (probe is not None or not want_probe):
                break
            time.sleep(0.005)
        proc.send_signal(signal.SIGTERM)
        try:
            proc.wait(5)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
        # Let the web processes go and the screen clear before the next start.
        until = time.monotonic() + 5
        while time.monotonic() < until and painted(box):
            time.sleep(0.05)
        if paint is None or (want_probe and probe is None):
            raise RuntimeError(f"{cmd[0]}: painted {paint}, probe {probe}")
        return shown, paint, probe
    finally:
        shutil.rmtree(home, ignore_errors=True)


def main():
    app, bare = sys.argv[1], sys.argv[2]
    screen = Gdk.get_default_root_window()
    w, h = screen.get_width(), screen.get_height()
    # Every window of at least 1280 x 820 covers the middle of a 1920 x 1080 screen wherever the
    # window manager places it.
    box = (w // 2 - 200, h // 2 - 150, 400, 300)
    proxy = Proxy()
    results = {"app": [], "bare": [], "plain": []}
    # In turns, so that the machine's load falls on all three alike.
    for _ in range(RUNS):
        results["app"].append(one([app], proxy, box, True))
        results["bare"].append(one([bare, BARE_PAGE], proxy, box, False))
        results["plain"].append(one([bare, "--no-acceleration", BARE_PAGE], proxy, box, False))
    def median(who, i):
        return statistics.median(r[i] for r in results[who])

    app_shown, app_paint, app_probe = median("app", 0), median("app", 1), median("app", 2)
    bare_shown, bare_paint = median("bare", 0), median("bare", 1)
    plain_shown, plain_paint = median("plain", 0), median("plain", 1)
    print(f"start to window shown (median of {RUNS}): app {app_shown*1000:.0f} ms, "
          f"bare {bare_shown*1000:.0f} ms, bare without acceleration {plain_shown*1000:.0f} ms")
    print(f"start to painted (median of {RUNS}): app {app_paint*1000:.0f} ms, "
          f"bare {bare_paint*1000:.0f} ms (ratio {app_paint/bare_paint:.2f}), "
          f"bare without acceleration {plain_paint*1000:.0f} ms (ratio {app_paint/plain_paint:.2f})")
    load = os.getloadavg()
    print(f"load average at the end: {load[0]:.2f} {load[1]:.2f} {load[2]:.2f} "
          f"on {os.cpu_count()} processors")
    print(f"start to service probe sent (median of {RUNS}): app {app_probe*1000:.0f} ms "
          f"(of which the splash's own wait is 700 ms)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
