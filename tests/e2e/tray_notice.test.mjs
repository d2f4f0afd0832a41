// Closing the main window while signed in: the window goes to the tray and the one-time notice
// reaches the desktop's notification server, which can never hold up the window.
import { test } from "node:test";
import assert from "node:assert/strict";
import { spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  Driven, closeWindow, findWindows, makeHome, notifications,
  sleep, startPrivateBus, waitFor,
} from "./lib/rig.mjs";
import { DEMO, StandIn, serviceBase } from "./lib/standin.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const trayNoticeBn =
  "Kelvora ট্রে-তে চলছে, নতুন অর্ডার এলে জানাবে। পুরো বন্ধ করতে ট্রে আইকনে ডান-ক্লিক → বের হন।";

// Signs in on the login screen (a link token is taken only from the service itself).
async function linked(d) {
  await waitFor(() => d.execute("return location.href.includes('#login') && " +
    "document.getElementById('app')?.dataset.screen === 'login'"), { timeout: 20000, what: "the login screen" });
  for (const [css, text] of [["#em", DEMO.email], ["#pw", DEMO.password]]) {
    await d.execute(`document.querySelector(${JSON.stringify(css)}).value = ""`);
    await d.type(await d.find(css), text);
  }
  await d.click(await d.find("#go"));
  await waitFor(async () => (await d.url()).startsWith(`${serviceBase}/admin`),
    { timeout: 20000, what: "the administration" });
}

async function mainWindowId() {
  const [id] = await waitFor(async () => {
    const ids = await findWindows("Kelvora", { visible: true });
    return ids.length ? ids : null;
  }, { what: "the main window" });
  return id;
}

test("closing while signed in hides the window and shows the tray notice once", async () => {
  const home = makeHome();
  const before = notifications().length;
  const service = await StandIn.start();
  const d = await Driven.start(home);
  try {
    await linked(d);
    await closeWindow(await mainWindowId());
    await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0,
      { what: "the window to hide" });
    const arrived = await waitFor(() => {
      const n = notifications().slice(before);
      return n.length ? n : null;
    }, { what: "the notice" });
    assert.deepEqual(arrived, [{ app: "Kelvora", title: "Kelvora", body: trayNoticeBn }]);
    assert.equal(d.proc.exitCode, null);
    // The application is still there and answers.
    assert.equal(await d.execute("return 6 * 7"), 42);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});

test("a notification server that never answers does not freeze the window", async () => {
  const bus = await startPrivateBus();
  const log = path.join(bus.dir, "notify.log");
  const notifier = spawn("/usr/bin/python3", [path.join(here, "lib/hung_notifier.py"), log], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: "ignore",
  });
  // A tray on this bus too: the notice is sent only when the window goes to a tray icon the
  // desktop shows.
  const trayLog = path.join(bus.dir, "tray.log");
  const tray = spawn("/usr/bin/python3", [path.join(here, "lib/sni_watcher.py"), trayLog], {
    env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address },
    stdio: "ignore",
  });
  const home = makeHome();
  let d;
  let service;
  try {
    service = await StandIn.start();
    await waitFor(() => {
      const out = spawn("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
        "--object-path", "/", "--method", "org.freedesktop.DBus.NameHasOwner",
        "org.freedesktop.Notifications"], { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address } });
      return new Promise((r) => { let s = ""; out.stdout.on("data", (x) => (s += x)); out.on("exit", () => r(s.includes("true"))); });
    }, { what: "the hung notification server" });
    d = await Driven.start(home, { extraEnv: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await linked(d);
    await waitFor(() => fs.existsSync(trayLog) && fs.readFileSync(trayLog, "utf8").trim() !== "",
      { what: "the tray icon" });
    await closeWindow(await mainWindowId());
    await waitFor(() => fs.existsSync(log) && fs.readFileSync(log, "utf8").includes("Kelvora"),
      { what: "the notice to reach the server" });
    // The server holds the call; the window's thread must go on at once. A blocked call would
    // hold it for 25 s, past this request's own time limit.
    for (let i = 0; i < 5; i++) {
      assert.equal(await d.request("POST", d.s("/execute/sync"), { script: "return 1", args: [] }, 3000), 1);
      await sleep(200);
    }
  } finally {
    if (d) await d.stop();
    if (service) await service.stop();
    notifier.kill();
    tray.kill();
    bus.stop();
    home.remove();
  }
});
