// The application shell on a real desktop: window, single instance, closing, window state, the
// inspector port and the bridge's refusal of foreign pages.
import { test } from "node:test";
import assert from "node:assert/strict";
import net from "node:net";
import {
  Driven, activeWindow, closeWindow, findWindows, freePort, localOrigin, makeHome,
  minimizeWindow, sleep, startApp, waitFor, windowGeometry,
} from "./lib/rig.mjs";
import { StandIn, serviceBase, waitForFreePort } from "./lib/standin.mjs";

async function mainWindow(app) {
  const [id] = await waitFor(async () => {
    const ids = await findWindows("Kelvora", { visible: true, pid: app.proc.pid });
    return ids.length ? ids : null;
  }, { what: "the main window" });
  return id;
}

test("starts with one 1280 × 820 window titled Kelvora on the local start page", async () => {
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    await d.waitForPage(`${localOrigin}/index.html`);
    // The page itself asks the bridge for the version and shows it.
    await waitFor(async () => (await d.execute("return document.body.textContent")).includes("0.8.0"),
      { what: "the version on the page" });
    assert.equal(await d.executeAsync(
      "const done = arguments[0]; window.bridge.getVersion().then(done);"), "0.8.0");
    const ids = await findWindows("Kelvora", { visible: true });
    assert.equal(ids.length, 1);
    const g = await windowGeometry(ids[0]);
    assert.deepEqual([g.width, g.height], [1280, 820]);
  } finally {
    await d.stop();
    home.remove();
  }
});

test("a second launch ends with code 0 and brings the first window forward", async () => {
  const home = makeHome();
  const first = startApp(home);
  try {
    const id = await mainWindow(first);
    await minimizeWindow(id);
    await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0,
      { what: "the window to be minimised" });

    const second = startApp(home);
    assert.equal(await second.exited, 0);
    await waitFor(async () => (await findWindows("Kelvora", { visible: true })).includes(id),
      { what: "the first window to come back" });
    await waitFor(async () => (await activeWindow()) === String(id), { what: "focus" });
    assert.equal((await findWindows("Kelvora")).length, 1, "no second window");
    assert.equal(first.proc.exitCode, null, "the first instance still runs");
  } finally {
    await first.stop();
    home.remove();
  }
});

test("closing the window while nobody is signed in ends the process with code 0", async () => {
  const home = makeHome();
  const app = startApp(home);
  try {
    const id = await mainWindow(app);
    await closeWindow(id);
    assert.equal(await Promise.race([app.exited, sleep(10000).then(() => "still running")]), 0);
  } finally {
    await app.stop();
    home.remove();
  }
});

test("the window comes back with the size it was left at", async () => {
  const home = makeHome();
  try {
    const first = startApp(home);
    const id = await mainWindow(first);
    const { execFileSync } = await import("node:child_process");
    execFileSync("xdotool", ["windowsize", id, "1100", "700"]);
    await waitFor(async () => (await windowGeometry(id)).width === 1100, { what: "resize" });
    await closeWindow(id);
    assert.equal(await first.exited, 0);

    const second = startApp(home);
    try {
      const again = await mainWindow(second);
      const g = await windowGeometry(again);
      assert.deepEqual([g.width, g.height], [1100, 700]);
    } finally {
      await second.stop();
    }
  } finally {
    home.remove();
  }
});

test("a normal start opens no inspector port, even when the environment asks for one", async () => {
  const home = makeHome();
  const port = await freePort();
  const app = startApp(home, [], { WEBKIT_INSPECTOR_SERVER: `127.0.0.1:${port}` });
  try {
    await mainWindow(app);
    await sleep(500);
    const connected = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1");
      s.on("connect", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    assert.equal(connected, false);
  } finally {
    await app.stop();
    home.remove();
  }
});

test("a page from another origin cannot invoke any command", async () => {
  // A service page: the only remote pages the navigation policy lets into the window.
  await waitForFreePort();
  const service = await StandIn.start();
  const foreign = `${serviceBase}/desktop/bridge-probe`;
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    // Once the start check is over: it moves the window itself (to the login screen).
    await waitFor(() => d.execute("return location.href.includes('#login') && " +
      "document.getElementById('app')?.dataset.screen === 'login'"), { timeout: 30000, what: "the login screen" });
    await d.navigate(foreign);
    await d.waitForPage(foreign);
    assert.equal(await d.execute("return typeof window.bridge"), "undefined");
    for (const [cmd, args] of [["open_web", { path: "/" }], ["set_lang", { lang: "en" }], ["nope", {}]]) {
      const answer = await d.executeAsync(`
        const done = arguments[arguments.length - 1];
        // The handler lives in a script world of local documents only: nothing here reaches it.
        const handlers = (window.webkit && window.webkit.messageHandlers) || {};
        if (!handlers.kvBridge) return done("no handler");
        handlers.kvBridge
          .postMessage(JSON.stringify({ cmd: arguments[0], args: arguments[1] }))
          .then((v) => done("resolved " + v), (e) => done("rejected " + (e && e.message || e)));`,
        cmd, args);
      assert.equal(answer, "no handler", cmd);
    }
    await sleep(300);
    assert.deepEqual(home.openedUrls(), [], "nothing was opened");
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});
