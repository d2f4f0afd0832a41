// Updating on the private desktop: the program runs from a per-user install made here (a
// throwaway home whose data folder holds versions/0.8.0 and `current`), the stand-in service
// offers 0.8.1 signed with this checkout's update key, and the question is answered with the
// keyboard in the real GTK dialog.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  activateWindow, closeWindow, findWindows, makeHome, notifications, root, sleep, startApp, waitFor,
  xprop,
} from "./lib/rig.mjs";
import { StandIn, serviceBase } from "./lib/standin.mjs";

const appId = "app.kelvora.Desktop";
const questionTitle = "Kelvora — আপডেট / Update";
const notice = "নতুন সংস্করণ 0.8.1 প্রস্তুত — আপডেট করুন। / Update ready: Kelvora 0.8.1.";
const manifestPath = "/downloads/desktop/update.json";
const packageName = "kelvora-desktop-0.8.1-linux-x86_64.tar.gz";
const keyDir = path.join(root, "build", "standin");

// A program tree as the per-user archive holds it, copied from this build.
function copyProgramTree(dest) {
  fs.mkdirSync(path.join(dest, "webext"), { recursive: true });
  fs.copyFileSync(path.join(root, "build", "kelvora-desktop"), path.join(dest, "kelvora-desktop"));
  fs.chmodSync(path.join(dest, "kelvora-desktop"), 0o755);
  fs.copyFileSync(path.join(root, "build", "webext", "kv_webext.so"),
    path.join(dest, "webext", "kv_webext.so"));
}

// The per-user install: <data>/kelvora-desktop/versions/0.8.0 and `current` pointing at it.
function perUserInstall(home) {
  const installRoot = path.join(home.env.XDG_DATA_HOME, "kelvora-desktop");
  copyProgramTree(path.join(installRoot, "versions", "0.8.0"));
  fs.symlinkSync("versions/0.8.0", path.join(installRoot, "current"));
  return installRoot;
}

// 0.8.1's package, signed by minisign with this checkout's key, and the manifest offering it.
function publish(downloads) {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "kv-pkg-"));
  try {
    const top = path.join(work, "kelvora-desktop-0.8.1");
    copyProgramTree(top);
    fs.writeFileSync(path.join(top, "install.sh"), "#!/bin/sh\n", { mode: 0o755 });
    const pkg = path.join(downloads, packageName);
    execFileSync("tar", ["-C", work, "-czf", pkg, "kelvora-desktop-0.8.1"]);
    execFileSync("minisign", ["-S", "-s", path.join(keyDir, "update.key"), "-m", pkg, "-x",
      path.join(work, "sig"), "-t", `timestamp:${Math.floor(Date.now() / 1000)} file:${packageName}`],
    { stdio: ["ignore", "ignore", "inherit"] });
    const signature = fs.readFileSync(path.join(work, "sig")).toString("base64");
    fs.writeFileSync(path.join(downloads, "update.json"), JSON.stringify({
      version: "0.8.1", notes: "Faster tickets", pub_date: "2026-12-01T00:00:00Z",
      platforms: { "linux-x86_64": { url: `${serviceBase}/downloads/desktop/${packageName}`, signature } },
    }));
    return fs.statSync(pkg).size;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

function updateLog(home) {
  const file = path.join(home.env.XDG_STATE_HOME, appId, "logs", "update.log");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean).map((line) => {
    const m = /^\d+ v0\.8\.0 (.*)$/.exec(line);
    assert.ok(m, `log line without its prefix: ${line}`);
    return m[1];
  });
}

async function waitForLog(home, count, what) {
  return waitFor(() => {
    const lines = updateLog(home);
    return lines.length >= count ? lines : null;
  }, { timeout: 30000, what });
}

// xdotool's name patterns do not take the Bengali title: the visible windows are listed and each
// one's exact title is read back.
async function questionWindows(pid) {
  const ids = await findWindows(".*", { visible: true, pid });
  const found = [];
  for (const id of ids) {
    const name = await xprop(id, "_NET_WM_NAME");
    if (/= "(.*)"/.exec(name)?.[1] === questionTitle) found.push(id);
  }
  return found;
}

async function questionWindow(pid) {
  const [id] = await waitFor(async () => {
    const ids = await questionWindows(pid);
    return ids.length ? ids : null;
  }, { timeout: 20000, what: "the update question" });
  return id;
}

// The dialog's Yes and No carry the mnemonics Alt+Y and Alt+N.
async function answer(id, yes) {
  await activateWindow(id);
  await sleep(300);
  execFileSync("xdotool", ["key", "--clearmodifiers", yes ? "alt+y" : "alt+n"]);
  await waitFor(async () => (await questionWindows()).length === 0,
    { what: "the question to close" });
}

function realProgram(pid) {
  return fs.realpathSync(`/proc/${pid}/exe`);
}

async function setUp() {
  const downloads = fs.mkdtempSync(path.join(os.tmpdir(), "kv-downloads-"));
  const size = publish(downloads);
  const service = await StandIn.start({ downloads });
  const home = makeHome();
  const installRoot = perUserInstall(home);
  return {
    service, home, installRoot, size,
    async tearDown(...apps) {
      for (const a of apps) if (a) await a.stop();
      await service.stop();
      home.remove();
      fs.rmSync(downloads, { recursive: true, force: true });
    },
  };
}

test("offered 0.8.1: asked, 'later' twice, installed when the window closes, then started",
  async () => {
    const t = await setUp();
    const before = notifications().length;
    let app;
    let next;
    try {
      app = startApp(t.home, [], { KV_TEST_UPDATE_WAITS: "2,8" },
        path.join(t.installRoot, "current", "kelvora-desktop"));
      const id = await questionWindow(app.proc.pid);
      assert.deepEqual(updateLog(t.home),
        ["check", "found 0.8.1", `downloaded ${t.size} bytes`, "asking for 0.8.1"]);
      const arrived = await waitFor(() => {
        const n = notifications().slice(before);
        return n.length ? n : null;
      }, { what: "the notification" });
      assert.deepEqual(arrived, [{ app: "Kelvora", title: "Kelvora", body: notice }]);

      await answer(id, false);
      await waitForLog(t.home, 5, "answer: later");
      assert.equal(updateLog(t.home)[4], "answer: later");

      // The next cycle asks again about the waiting package and fetches nothing.
      const again = await questionWindow(app.proc.pid);
      assert.deepEqual(updateLog(t.home).slice(5), ["asking for 0.8.1"]);
      assert.equal((await t.service.requests(manifestPath)).length, 1);
      assert.equal((await t.service.requests(`/downloads/desktop/${packageName}`)).length, 1);
      assert.equal(notifications().slice(before).filter((n) => n.body === notice).length, 2);
      await answer(again, false);
      assert.equal(updateLog(t.home)[6], "answer: later");

      // Closing the window while signed out ends the application, which installs on its way out.
      const [main] = await findWindows("Kelvora", { visible: true, pid: app.proc.pid });
      assert.ok(main, "the main window");
      await closeWindow(main);
      assert.equal(await app.exited, 0);
      assert.equal(updateLog(t.home).at(-1), "installed");
      assert.equal(fs.readlinkSync(path.join(t.installRoot, "current")), "versions/0.8.1");
      assert.ok(fs.existsSync(path.join(t.installRoot, "versions", "0.8.0", "kelvora-desktop")),
        "the previous version is kept");

      // The next start runs 0.8.1's program from the per-user install.
      next = startApp(t.home, [], { KV_TEST_UPDATE_WAITS: "600,600" },
        path.join(t.installRoot, "current", "kelvora-desktop"));
      await waitFor(async () => (await findWindows("Kelvora", { visible: true, pid: next.proc.pid })).length,
        { timeout: 20000, what: "0.8.1's main window" });
      assert.equal(realProgram(next.proc.pid),
        path.join(fs.realpathSync(t.installRoot), "versions", "0.8.1", "kelvora-desktop"));
    } finally {
      await t.tearDown(app, next);
    }
  });

test("answering Yes installs 0.8.1 and restarts into it", async () => {
  const t = await setUp();
  let app;
  try {
    // What a power cut during an earlier update left behind goes at the first cycle.
    const halfMade = path.join(t.installRoot, "versions", ".incoming-0.8.1-a1b2c3d4e5");
    fs.mkdirSync(halfMade);
    fs.writeFileSync(path.join(halfMade, "kelvora-desktop"), "");
    const updates = path.join(t.home.env.XDG_STATE_HOME, appId, "updates");
    const part = path.join(updates, `.${packageName}.a1b2c3d4e5.part`);
    fs.mkdirSync(updates, { recursive: true });
    fs.writeFileSync(part, "cut short");
    app = startApp(t.home, [], { KV_TEST_UPDATE_WAITS: "2,600" },
      path.join(t.installRoot, "current", "kelvora-desktop"));
    const pid = app.proc.pid;
    assert.equal(realProgram(pid),
      path.join(fs.realpathSync(t.installRoot), "versions", "0.8.0", "kelvora-desktop"));
    await answer(await questionWindow(pid), true);
    const lines = await waitForLog(t.home, 6, "the install");
    // The restarted copy checks again on its own (this test's 0.8.1 is the same build).
    assert.deepEqual(lines.slice(4, 6), ["answer: now", "installed"]);
    assert.ok(!fs.existsSync(halfMade), "the half-made version is gone");
    assert.ok(!fs.existsSync(part), "the download cut short is gone");
    assert.equal(fs.readlinkSync(path.join(t.installRoot, "current")), "versions/0.8.1");
    // The same process, now the new version's program, opens its window again.
    await waitFor(() => realProgram(pid).includes(path.join("versions", "0.8.1")),
      { timeout: 15000, what: "the restart" });
    await waitFor(async () => (await findWindows("Kelvora", { visible: true, pid })).length,
      { timeout: 20000, what: "the restarted main window" });
    assert.equal(app.proc.exitCode, null);
  } finally {
    await t.tearDown(app);
  }
});

test("a copy that does not run from a per-user install fetches nothing and says why once",
  async () => {
    const t = await setUp();
    let app;
    try {
      // This build's own program, in the build tree: a check after 1 s, then every 2 s.
      app = startApp(t.home, [], { KV_TEST_UPDATE_WAITS: "1,2" });
      const [line] = await waitForLog(t.home, 1, "the reason");
      assert.match(line, /^error: this copy of Kelvora Desktop cannot update itself: it runs from /);
      // Three more cycles go by without a word, a request or a question.
      await sleep(7000);
      assert.deepEqual(updateLog(t.home), [line]);
      assert.equal((await t.service.requests(manifestPath)).length, 0);
      assert.equal((await t.service.requests(`/downloads/desktop/${packageName}`)).length, 0);
      assert.deepEqual(await questionWindows(app.proc.pid), []);
      assert.equal(fs.readlinkSync(path.join(t.installRoot, "current")), "versions/0.8.0");
      assert.equal(app.proc.exitCode, null, "it goes on running");
    } finally {
      await t.tearDown(app);
    }
  });
