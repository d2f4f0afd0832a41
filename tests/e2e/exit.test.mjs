// Leaving the application: closing with a request in flight, the desktop's SIGTERM, and the
// single instance with and without a session bus. The application is started as a user starts
// it (no WebDriver), on the rig's private desktop and bus.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { closeWindow, findWindows, makeHome, sleep, startApp, waitFor } from "./lib/rig.mjs";
import { StandIn, waitForFreePort } from "./lib/standin.mjs";

const here = path.dirname(new URL(import.meta.url).pathname);

async function mainWindow(app, timeout = 20000) {
  const [id] = await waitFor(async () => {
    const ids = await findWindows("Kelvora", { visible: true, pid: app.proc.pid });
    return ids.length ? ids : null;
  }, { timeout, what: "the main window" });
  return id;
}

const alive = (app) => app.proc.exitCode === null && app.proc.signalCode === null;

// A later launch must hand over to the running instance: it ends by itself with 0 and never
// shows a window of its own.
async function launchesNothing(home, env = {}) {
  const again = startApp(home, [], env);
  const code = await Promise.race([again.exited, sleep(10000).then(() => "still running")]);
  const windows = alive(again) ? await findWindows("Kelvora", { pid: again.proc.pid }) : [];
  await again.stop();
  assert.equal(code, 0, `a second launch ended with ${code}: ${again.output()}`);
  assert.deepEqual(windows, []);
  return again;
}

test("closing with a request that never ends: the window goes at once, the process follows, and no second instance slips in", async () => {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  let first;
  const later = [];
  try {
    // The start check of the splash screen hangs: the service accepts and never answers.
    await service.control("POST", "/_control/fault", { path: "/desktop/login-needed", mode: "stall" });
    first = startApp(home);
    const win = await mainWindow(first);
    await waitFor(async () => (await service.requests("/desktop/login-needed")).length >= 1,
      { what: "the start check in flight" });

    const closedAt = Date.now();
    let exitedAt = null;
    first.exited.then(() => { exitedAt = Date.now(); });
    await closeWindow(win);
    const hidden = waitFor(async () => (await findWindows("Kelvora", { visible: true, pid: first.proc.pid })).length === 0,
      { timeout: 3000, what: "the closed window off the screen" });
    // Launches while the first is on its way out reach it and end; once it is gone, a launch is
    // the instance itself. Never a window of a second instance beside the first.
    let launches = 0;
    while (exitedAt === null && Date.now() - closedAt < 10000) {
      const again = startApp(home);
      later.push(again);
      launches += 1;
      const outcome = await Promise.race([
        again.exited.then((code) => ({ code })),
        waitFor(async () => (await findWindows("Kelvora", { visible: true, pid: again.proc.pid })).length > 0,
          { timeout: 15000, what: "a window of the later launch" }).then(() => ({ window: true })),
      ]);
      if (outcome.window) {
        assert.notEqual(exitedAt, null, "a second instance opened a window while the first still ran");
        break;
      }
      assert.equal(outcome.code, 0, again.output());
    }
    await hidden;
    assert.notEqual(exitedAt, null, "the application ended (the stalled request was cancelled)");
    assert.equal(await first.exited, 0);
    console.log(`# closed to exited: ${exitedAt - closedAt} ms, ${launches} launches meanwhile`);
  } finally {
    await first?.stop();
    for (const app of later) await app.stop();
    await service.stop();
    home.remove();
  }
});

test("SIGTERM runs the quit path: the window state is saved and the exit code is 0", async () => {
  const home = makeHome();
  const app = startApp(home);
  try {
    await mainWindow(app);
    const stateFile = path.join(home.configDir, ".window-state.json");
    assert.equal(fs.existsSync(stateFile), false, "nothing saved before the quit");
    app.proc.kill("SIGTERM");
    assert.equal(await app.exited, 0);
    const saved = JSON.parse(fs.readFileSync(stateFile, "utf8"));
    assert.equal(saved.main.visible, true);
    assert.ok(saved.main.width >= 1024, JSON.stringify(saved));
  } finally {
    await app.stop();
    home.remove();
  }
});

// The running instance is on its way out: it still holds the bus name, and leaves the bus without
// answering the later launch's question. The later launch must not end with "Failed to register"
// and no window: once the name is free it is the instance.
test("a launch that meets an instance leaving without a word becomes the instance", async () => {
  const home = makeHome();
  const leaving = spawn("/usr/bin/python3", [path.join(here, "lib/dying_instance.py"), "app.kelvora.Desktop"], {
    env: { ...process.env, ...home.env },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let said = "";
  leaving.stdout.on("data", (d) => (said += d));
  leaving.stderr.on("data", (d) => (said += d));
  const left = new Promise((resolve) => leaving.on("exit", (code) => resolve(code)));
  let again;
  try {
    await waitFor(() => said.includes("ready"), { timeout: 10000, what: `the leaving instance (${said})` });
    again = startApp(home);
    const outcome = await Promise.race([
      again.exited.then((code) => ({ code })),
      mainWindow(again).then(() => ({ window: true })),
    ]);
    assert.ok(outcome.window, `the launch ended with ${outcome.code} and no window: ${again.output()}`);
    // It was asked, and left without answering: the launch did meet it.
    assert.equal(await left, 0);
    assert.ok(alive(again), "the launch runs on as the instance");
  } finally {
    leaving.kill("SIGKILL");
    await again?.stop();
    home.remove();
  }
});

test("without a session bus, one instance all the same", async () => {
  const home = makeHome();
  const runtimeDir = path.join(home.dir, "run");
  fs.mkdirSync(runtimeDir, { mode: 0o700 });
  const env = {
    DBUS_SESSION_BUS_ADDRESS: `unix:path=${path.join(home.dir, "no-bus-here")}`,
    XDG_RUNTIME_DIR: runtimeDir,
  };
  const first = startApp(home, [], env);
  let later;
  try {
    await mainWindow(first);
    for (let i = 0; i < 2; i += 1) {
      const again = await launchesNothing(home, env);
      assert.match(again.output(), /already running/);
    }
    assert.ok(alive(first), "the first instance runs on");
    first.proc.kill("SIGTERM");
    assert.equal(await first.exited, 0);
    // The lock ends with the process: the next launch is the instance.
    later = startApp(home, [], env);
    await mainWindow(later);
  } finally {
    await first.stop();
    await later?.stop();
    home.remove();
  }
});
