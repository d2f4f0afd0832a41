// Opens one of the local pages in Chromium as the application serves it (same file, same content
// policy, a private origin) with a scripted `bridge` that records every call and answers from a
// plan the test writes, and a clock that moves only when the test says so.
import fs from "node:fs";
import path from "node:path";
import { uiDir } from "./browser.mjs";
import { contentPolicy, origin } from "./local_pages.mjs";

const types = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".png": "image/png" };
const policy = contentPolicy("");

// The bridge, as a script run before the page's own. `plan` maps a command to a list of steps,
// each {value}, {error} or {hold: true} (the promise waits until the test settles it); the last
// step of a list repeats. Commands without a plan answer null.
function scriptedBridge({ plan, withBridge, brokenStorage }) {
  window.__calls = [];
  window.__held = [];
  window.__plan = plan;
  if (brokenStorage) {
    Storage.prototype.getItem = () => { throw new Error("storage is off"); };
    Storage.prototype.setItem = () => { throw new Error("storage is off"); };
  }
  if (!withBridge) return;
  window.bridge = {
    invoke(cmd, args) {
      window.__calls.push({ cmd, args: args === undefined ? undefined : JSON.parse(JSON.stringify(args)) });
      const steps = window.__plan[cmd];
      const step = Array.isArray(steps) && steps.length ? (steps.length > 1 ? steps.shift() : steps[0]) : { value: null };
      if (step.hold) return new Promise((resolve, reject) => window.__held.push({ cmd, resolve, reject }));
      return "error" in step ? Promise.reject(step.error) : Promise.resolve(step.value);
    },
    getVersion() {
      return Promise.resolve("0.8.0");
    },
  };
}

// Options: hash ("#login"), plan, bridge (false: opened in a plain browser), storage ({key:
// value} put in local storage first), brokenStorage, viewport, colorScheme, reducedMotion,
// userAgent, timezoneId, context (reuse one, to keep local storage across loads). The page's clock is a fake one:
// advance it with page.clock.runFor(ms).
export async function openPage(browser, file, opts = {}) {
  const context = opts.context ?? await browser.newContext({
    viewport: opts.viewport ?? { width: 1280, height: 820 },
    colorScheme: opts.colorScheme ?? "light",
    reducedMotion: opts.reducedMotion ?? "no-preference",
    ...(opts.userAgent ? { userAgent: opts.userAgent } : {}),
    ...(opts.timezoneId ? { timezoneId: opts.timezoneId } : {}),
  });
  if (!opts.context) {
    await context.route(`${origin}/**`, (route) => {
      const name = new URL(route.request().url()).pathname.replace(/^\//, "") || "index.html";
      const file = path.join(uiDir, path.basename(name));
      if (!fs.existsSync(file)) return route.fulfill({ status: 404, body: "not found" });
      return route.fulfill({
        status: 200,
        headers: { "content-type": types[path.extname(file)] ?? "application/octet-stream",
          "content-security-policy": policy },
        body: fs.readFileSync(file),
      });
    });
    // Nothing leaves the machine: every other address fails.
    await context.route((url) => !url.href.startsWith(origin), (route) => route.abort());
  }
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) errors.push(msg.text());
  });
  // The clock stands still until the test moves it.
  await page.clock.install({ time: new Date("2025-03-01T09:00:00Z") });
  await page.clock.pauseAt(new Date("2025-03-01T09:00:01Z"));
  await page.addInitScript(scriptedBridge, {
    plan: opts.plan ?? {},
    withBridge: opts.bridge !== false,
    brokenStorage: !!opts.brokenStorage,
  });
  if (opts.storage) {
    await page.goto(`${origin}/blank-for-storage`);
    await page.evaluate((s) => { for (const [k, v] of Object.entries(s)) localStorage.setItem(k, v); },
      opts.storage);
  }
  await page.goto(`${origin}/${file}${opts.hash ?? ""}`);
  return {
    page,
    context,
    errors,
    calls: (cmd) => page.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd),
    plan: (cmd, steps) => page.evaluate(([c, s]) => { window.__plan[c] = s; }, [cmd, steps]),
    // Settles the oldest held call of `cmd`.
    settle: (cmd, step) => page.evaluate(([c, s]) => {
      const i = window.__held.findIndex((h) => h.cmd === c);
      const [h] = window.__held.splice(i, 1);
      if ("error" in s) h.reject(s.error); else h.resolve(s.value);
    }, [cmd, step]),
    screen: () => page.getAttribute("#app", "data-screen"),
    async close() {
      await page.close();
      if (!opts.context) await context.close();
    },
  };
}
