#!/usr/bin/env python3
"""Start-up time, memory and idle cost of the application against a bare WebKitGTK window that
loads the same page, measured in the same run on the private desktop (run through shell.sh).

  start: process start -> first finished page load of the main window, median of N runs
  pss:   proportional set size of the whole process tree (UI, web and network processes) after load
  idle:  CPU of the whole process tree over IDLE seconds with nothing happening
"""
import os, shutil, signal, statistics, subprocess, sys, tempfile, time

ROOT = os.path.abspath(os.path.join(os.path.dirname(__file__), ".."))
APP = os.path.join(ROOT, "build", "kelvora-desktop")
BARE = os.path.join(ROOT, "build", "bench", "kv_bare_webkit")
PAGE = "file://" + os.path.join(ROOT, "ui", "index.html")
RUNS = int(os.environ.get("RUNS", "10"))
IDLE = int(os.environ.get("IDLE", "60"))
TICK = os.sysconf("SC_CLK_TCK")


def tree(pid):
    """pid and all its descendants."""
    children = {}
    for p in os.listdir("/proc"):
        if not p.isdigit():
            continue
        try:
            with open(f"/proc/{p}/stat") as f:
                ppid = int(f.read().rsplit(")", 1)[1].split()[1])
            children.setdefault(ppid, []).append(int(p))
        except OSError:
            pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo.extend(children.get(p, []))
    return out


def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


def cpu_ticks(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/stat") as f:
                fields = f.read().rsplit(")", 1)[1].split()
            total += int(fields[11]) + int(fields[12])  # utime, stime
        except OSError:
            pass
    return total


def start(cmd, home, reduced_motion=False):
    if reduced_motion:
        # The page's own animations (the login screen's floating circles) are drawn in software
        # here and would drown the shell's idle cost; the desktop's "no animations" setting,
        # which pages see as prefers-reduced-motion, switches them off for both programs.
        os.makedirs(os.path.join(home, "XDG_CONFIG_HOME", "gtk-3.0"), exist_ok=True)
        with open(os.path.join(home, "XDG_CONFIG_HOME", "gtk-3.0", "settings.ini"), "w") as f:
            f.write("[Settings]\ngtk-enable-animations=0\n")
    env = dict(os.environ)
    env.update({k: os.path.join(home, k) for k in
                ("XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME")})
    mark = os.path.join(home, "loaded")
    env["KV_LOAD_MARK_FILE"] = mark
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(600):
        if os.path.exists(mark) and os.path.getsize(mark) > 0:
            break
        time.sleep(0.01)
    else:
        proc.kill()
        raise RuntimeError(f"{cmd[0]} never finished loading")
    with open(mark) as f:
        return proc, float(f.read()) - t0


def stop(proc):
    proc.send_signal(signal.SIGTERM)
    try:
        proc.wait(5)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()


def idle_cpu(cmd, reduced_motion):
    home = tempfile.mkdtemp(prefix="kv-bench-")
    try:
        proc, _ = start(cmd, home, reduced_motion)
        time.sleep(3)
        pids = tree(proc.pid)
        c0, w0 = cpu_ticks(pids), time.monotonic()
        time.sleep(IDLE)
        pids = tree(proc.pid)
        cpu = 100.0 * (cpu_ticks(pids) - c0) / TICK / (time.monotonic() - w0)
        stop(proc)
        return cpu
    finally:
        shutil.rmtree(home, ignore_errors=True)


def measure(name, cmd, idle):
    starts, psses = [], []
    for i in range(RUNS):
        home = tempfile.mkdtemp(prefix="kv-bench-")
        try:
            proc, t = start(cmd, home)
            starts.append(t)
            time.sleep(2)
            psses.append(pss_kib(tree(proc.pid)))
            stop(proc)
        finally:
            shutil.rmtree(home, ignore_errors=True)
    cpu = (idle_cpu(cmd, True), idle_cpu(cmd, False)) if idle else (None, None)
    return statistics.median(starts), statistics.median(psses), cpu


def main():
    app = measure("app", [APP], True)
    bare = measure("bare", [BARE, PAGE], True)
    print(f"start to loaded (median of {RUNS}): app {app[0]*1000:.0f} ms, bare {bare[0]*1000:.0f} ms, "
          f"ratio {app[0]/bare[0]:.2f}")
    print(f"PSS of the process tree after load (median): app {app[1]/1024:.0f} MiB, "
          f"bare {bare[1]/1024:.0f} MiB, ratio {app[1]/bare[1]:.2f}")
    print(f"CPU over {IDLE} s idle, animations off: app {app[2][0]:.3f} %, bare {bare[2][0]:.3f} %")
    print(f"CPU over {IDLE} s idle, the page animating: app {app[2][1]:.3f} %, bare {bare[2][1]:.3f} %")


if __name__ == "__main__":
    sys.exit(main())
