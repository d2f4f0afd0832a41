// The tray icon of the real application. On a private bus with a status notifier watcher of our
// own, the icon is an item that a panel reads and clicks over D-Bus; with no watcher, an XEmbed
// tray (trayer) on the desktop receives the icon and a click on it brings the window back.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import {
  Driven, activeWindow, closeWindow, findWindows, localOrigin, makeHome, minimizeWindow, root, sleep,
  startApp, startPrivateBus, waitFor,
} from "./lib/rig.mjs";
import { StandIn } from "./lib/standin.mjs";
import { screen, signIn } from "./lib/signin.mjs";

const execFileP = promisify(execFile);
const here = path.dirname(fileURLToPath(import.meta.url));

const MENU = [
  { id: 1, props: { type: "standard", label: "Kelvora খুলুন / Open", enabled: true, visible: true } },
  { id: 2, props: { type: "standard", label: "বার্তা বন্ধ রাখুন / Mute alerts", enabled: true, visible: true,
    "toggle-type": "checkmark", "toggle-state": 0 } },
  { id: 3, props: { type: "standard", label: "প্রিন্টার\u2026 / Printers\u2026", enabled: true, visible: true } },
  { id: 4, props: { type: "separator", visible: true } },
  { id: 5, props: { type: "standard", label: "বের হন / Quit", enabled: true, visible: true } },
];

// A private session bus with a notification server and, unless told otherwise, a watcher; every
// process it starts is stopped by its own id.
async function privateDesktopBus({ watcher = true } = {}) {
  const bus = await startPrivateBus();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  const procs = [];
  const notifyLog = path.join(bus.dir, "notify.log");
  const watcherLog = path.join(bus.dir, "watcher.log");
  const nameHasOwner = async (name) => {
    const { stdout } = await execFileP("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
      "--object-path", "/", "--method", "org.freedesktop.DBus.NameHasOwner", name], { env });
    return stdout.includes("true");
  };
  const startWatcher = async () => {
    const p = spawn("/usr/bin/python3", [path.join(here, "lib/sni_watcher.py"), watcherLog], { env, stdio: "ignore" });
    procs.push(p);
    await waitFor(() => nameHasOwner("org.kde.StatusNotifierWatcher"), { what: "the watcher" });
    return p;
  };
  procs.push(spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon", "-l", notifyLog],
    { env, stdio: "ignore" }));
  await waitFor(() => nameHasOwner("org.freedesktop.Notifications"), { what: "the notification server" });
  if (watcher) await startWatcher();
  return {
    env: { DBUS_SESSION_BUS_ADDRESS: bus.address },
    startWatcher,
    registrations: () => (fs.existsSync(watcherLog) ? fs.readFileSync(watcherLog, "utf8").split("\n").filter(Boolean) : []),
    notificationCount: () => (fs.existsSync(notifyLog) ? fs.readFileSync(notifyLog, "utf8").split("\n")
      .filter((l) => / Notify "/.test(l)).length : 0),
    // The item's bus name, asked of the bus itself (no watcher needed).
    async itemName() {
      const { stdout } = await execFileP("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
        "--object-path", "/", "--method", "org.freedesktop.DBus.ListNames"], { env });
      const m = /org\.kde\.StatusNotifierItem-\d+-1/.exec(stdout);
      assert.ok(m, "the item's name is on the bus");
      return m[0];
    },
    async probe(...args) {
      const { stdout } = await execFileP("/usr/bin/python3", [path.join(here, "lib/sni_probe.py"), ...args.map(String)], { env });
      return JSON.parse(stdout);
    },
    stop() {
      for (const p of procs) p.kill();
      bus.stop();
    },
  };
}

// The item's bus name, once the watcher has been told of it.
async function registeredItem(desk, count = 1) {
  const lines = await waitFor(() => {
    const r = desk.registrations();
    return r.length >= count ? r : null;
  }, { timeout: 20000, what: "the item to register with the watcher" });
  const service = lines.at(-1).split(" ")[1];
  assert.match(service, /^org\.kde\.StatusNotifierItem-\d+-1$/);
  return service;
}


async function mainWindow() {
  const [id] = await waitFor(async () => {
    const ids = await findWindows("Kelvora", { visible: true });
    return ids.length ? ids : null;
  }, { what: "the main window" });
  return id;
}

async function toTray(id) {
  await closeWindow(id);
  await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0,
    { what: "the window to go to the tray" });
}

async function isBack(id) {
  await waitFor(async () => (await findWindows("Kelvora", { visible: true })).includes(id),
    { what: "the window to come back" });
  await waitFor(async () => (await activeWindow()) === id, { what: "the window to have the focus" });
}

// ---- no watcher: the XEmbed icon in a tray on the desktop ---------------------------------------

async function startTrayer() {
  const proc = spawn("trayer", ["--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "40",
    "--heighttype", "pixel", "--height", "40", "--SetDockType", "true", "--transparent", "false",
    "--tint", "0xffffff", "--expand", "false"], { stdio: "ignore" });
  const [win] = await waitFor(async () => {
    const { stdout } = await execFileP("xdotool", ["search", "--onlyvisible", "--pid", String(proc.pid)]).catch((e) => e);
    const ids = (stdout ?? "").split("\n").filter(Boolean);
    return ids.length ? ids : null;
  }, { what: "the tray" });
  return { proc, win };
}

// The icon's window inside the tray (GTK names it after the icon, "main"), with its place on the
// screen; null while the tray holds no such window.
async function embeddedIcon(win) {
  const { stdout } = await execFileP("xwininfo", ["-tree", "-id", win]);
  const m = /(0x[0-9a-f]+) .*\("main" "main"\)\s+(\d+)x(\d+)[+-]\d+[+-]\d+\s+\+(-?\d+)\+(-?\d+)/.exec(stdout);
  if (!m) return null;
  const state = (await execFileP("xwininfo", ["-id", m[1]])).stdout;
  if (!/Map State: IsViewable/.test(state)) return null;
  return { width: Number(m[2]), height: Number(m[3]), x: Number(m[4]), y: Number(m[5]) };
}

test("the item registers, reads Kelvora, carries the icon and lists the five entries", async () => {
  const desk = await privateDesktopBus();
  const home = makeHome();
  const app = startApp(home, [], desk.env);
  try {
    const service = await registeredItem(desk);
    assert.equal(service, `org.kde.StatusNotifierItem-${app.proc.pid}-1`);
    const props = await desk.probe("props", service);
    assert.equal(props.Id, "Kelvora");
    assert.equal(props.Title, "Kelvora");
    assert.deepEqual(props.ToolTip, ["", 0, "Kelvora", ""]);
    assert.equal(props.Status, "Active");
    assert.equal(props.ItemIsMenu, false, "a left click reaches Activate");
    assert.equal(props.Menu, "/MenuBar");
    assert.ok(props.IconPixmap.length > 0, "the icon comes as pixmaps");
    for (const [w, h, bytes] of props.IconPixmap) assert.equal(bytes, w * h * 4, `${w}×${h} ARGB`);
    assert.ok(props.IconPixmap.some(([w]) => w === 22), "a panel-sized pixmap");
    assert.ok(props.opaque_pixels > 128 * 128 * 0.2, `the icon is drawn (${props.opaque_pixels} pixels)`);

    const layout = await desk.probe("layout", service);
    assert.equal(layout.root.id, 0);
    assert.equal(layout.root.props["children-display"], "submenu");
    assert.deepEqual(layout.items.map(({ id, props: p }) => ({ id, props: p })), MENU);
    assert.ok(layout.items.every((i) => i.children === 0));

    // A panel that draws no menu of its own asks the item to open its menu at a point.
    await desk.probe("context", service);
    await waitFor(async () => /"kelvora-desktop": \("kelvora-desktop" "Kelvora-desktop"\)\s+\d{2,}x\d{2,}\+600\+400/
      .test((await execFileP("xwininfo", ["-root", "-tree"])).stdout), { what: "the menu at 600,400" });
    await execFileP("xdotool", ["key", "Escape"]);
    assert.equal(app.proc.exitCode, null);
  } finally {
    await app.stop();
    home.remove();
    desk.stop();
  }
});

test("Quit ends the process with 0", async () => {
  const desk = await privateDesktopBus();
  const home = makeHome();
  const app = startApp(home, [], desk.env);
  try {
    const service = await registeredItem(desk);
    await mainWindow();
    await desk.probe("event", service, 5);
    const code = await Promise.race([app.exited, sleep(10000).then(() => "still running")]);
    assert.equal(code, 0, app.output());
  } finally {
    await app.stop();
    home.remove();
    desk.stop();
  }
});

test("a watcher that appears later gets the item, and the XEmbed icon steps aside", async () => {
  const desk = await privateDesktopBus({ watcher: false });
  const tray = await startTrayer();
  const home = makeHome();
  const app = startApp(home, [], desk.env);
  try {
    await mainWindow();
    await waitFor(() => embeddedIcon(tray.win), { what: "the XEmbed icon" });
    assert.deepEqual(desk.registrations(), []);
    const first = await desk.startWatcher();
    await registeredItem(desk, 1);
    await waitFor(async () => (await embeddedIcon(tray.win)) === null, { what: "the XEmbed icon to go" });
    // The panel restarts: a new watcher gets the item again.
    first.kill();
    await waitFor(() => embeddedIcon(tray.win), { what: "the XEmbed icon back while no watcher is there" });
    await desk.startWatcher();
    const service = await registeredItem(desk, 2);
    assert.equal(service, `org.kde.StatusNotifierItem-${app.proc.pid}-1`);
    assert.equal(app.proc.exitCode, null);
  } finally {
    await app.stop();
    tray.proc.kill();
    home.remove();
    desk.stop();
  }
});

test("Activate and Open bring back a window closed to the tray; Mute silences alerts but counts", async () => {
  const desk = await privateDesktopBus();
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home, { extraEnv: desk.env });
  try {
    const item = await registeredItem(desk);
    await signIn(d);
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length >= 1, { what: "the first pulse" });
    const id = await mainWindow();

    // Closed to the tray, then a left click on the item.
    await toTray(id);
    await desk.probe("activate", item);
    await isBack(id);

    // Closed to the tray, then "Open"; minimized, then "Open".
    await toTray(id);
    await desk.probe("event", item, 1);
    await isBack(id);
    await minimizeWindow(id);
    await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0, { what: "minimized" });
    await desk.probe("event", item, 1);
    await isBack(id);

    // Muted: an order still raises the count in the title but shows no notification.
    await desk.probe("event", item, 2);
    assert.equal((await desk.probe("layout", item)).items[1].props["toggle-state"], 1);
    await toTray(id);
    const before = desk.notificationCount();
    await service.control("POST", "/_control/orders", { bn: "নতুন অর্ডার ১", en: "New order 1" });
    await waitFor(async () => (await findWindows("(1) Kelvora")).includes(id),
      { timeout: 25000, what: "the count in the title" });
    await sleep(500);
    assert.equal(desk.notificationCount(), before, "no notification while muted");

    // Unmuted: the next order is announced again.
    await desk.probe("event", item, 2);
    assert.equal((await desk.probe("layout", item)).items[1].props["toggle-state"], 0);
    await service.control("POST", "/_control/orders", { bn: "নতুন অর্ডার ২", en: "New order 2" });
    await waitFor(() => desk.notificationCount() > before, { timeout: 25000, what: "the notification" });
    await waitFor(async () => (await findWindows("(2) Kelvora")).includes(id), { what: "the count rising on" });

    // The Printers entry, unknown ids and other events leave the window where it is.
    await desk.probe("event", item, 3);
    await desk.probe("event", item, 1, "hovered");
    await sleep(300);
    assert.deepEqual(await findWindows("Kelvora", { visible: true }), []);
    assert.deepEqual(await findWindows("(2) Kelvora", { visible: true }), []);
    await assert.rejects(desk.probe("event", item, 99));
    // Signed in, with unread orders: the menu and the item read as they did at start.
    assert.deepEqual((await desk.probe("layout", item)).items.map(({ id, props }) => ({ id, props })), MENU);
    const props = await desk.probe("props", item);
    assert.deepEqual([props.Title, props.ToolTip, props.Status], ["Kelvora", ["", 0, "Kelvora", ""], "Active"]);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
    desk.stop();
  }
});

test("without a watcher an XEmbed tray receives the icon, and a left click brings the window back", async () => {
  const desk = await privateDesktopBus({ watcher: false });
  const tray = await startTrayer();
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home, { extraEnv: desk.env });
  try {
    await d.waitForPage(`${localOrigin}/index.html`);
    const icon = await waitFor(() => embeddedIcon(tray.win), { what: "the icon in the tray" });
    // Signed in, so that closing sends the window to the tray.
    await signIn(d);
    const id = await mainWindow();
    await toTray(id);

    const at = [String(icon.x + Math.floor(icon.width / 2)), String(icon.y + Math.floor(icon.height / 2))];
    // A right click opens the menu, not the window.
    await execFileP("xdotool", ["mousemove", ...at, "click", "3"]);
    await sleep(700);
    assert.deepEqual(await findWindows("Kelvora", { visible: true }), []);
    if (process.env.KV_TRAY_MENU_SHOT) {
      await execFileP("/usr/bin/python3", [path.join(root, "scripts", "screenshot.py"), process.env.KV_TRAY_MENU_SHOT,
        String(Math.max(0, icon.x - 260)), "0", String(Math.min(icon.x + icon.width + 4, 1920) - Math.max(0, icon.x - 260)),
        "220"]);
    }
    // Down to the second entry and pick it: the mark flips, on the bus as well.
    await execFileP("xdotool", ["key", "Down", "Down", "Return"]);
    const item = await desk.itemName();
    await waitFor(async () => (await desk.probe("layout", item)).items[1].props["toggle-state"] === 1,
      { what: "the mark of Mute alerts" });
    assert.deepEqual(await findWindows("Kelvora", { visible: true }), []);

    await execFileP("xdotool", ["mousemove", ...at, "click", "1"]);
    await isBack(id);
  } finally {
    await d.stop();
    await service.stop();
    tray.proc.kill();
    home.remove();
    desk.stop();
  }
});
