// The top document's announcement of its navigations (src/platform/nav_announce.cpp) in Chromium,
// the engine of the Windows web view. The script is added to every document of every frame, as
// WebView2 adds it; its channel here is a binding that records which frame spoke. Service pages
// and the frames of another site are served by route handlers (no network).
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./browser.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The script exactly as the application makes it, with the test's channel.
function announcer(channel) {
  const cpp = fs.readFileSync(path.join(root, "src/platform/nav_announce.cpp"), "utf8");
  const open = 'R"JS(';
  const start = cpp.indexOf(open) + open.length;
  const text = cpp.slice(start, cpp.indexOf(')JS"', start));
  return text + channel + ");\n";
}

const script = announcer("window.__kvAnnounce");
const token = "a".repeat(48);
const linked = `https://svc.test/desktop/linked?t=${token}`;
let browser;

before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

// A fresh service page with a frame of another site; `frame` is the frame's body. `waitFrame`:
// wait for the frame to show (a frame that moves the window at once never does).
async function open(frame, { waitFrame = true } = {}) {
  const context = await browser.newContext();
  const announced = [];
  const loads = [];
  await context.exposeBinding("__kvAnnounce", (source, message) => {
    announced.push({ top: source.frame === source.page.mainFrame(), message });
  });
  await context.addInitScript({ content: script });
  const pages = {
    "https://svc.test/admin": `<!doctype html><body>
      <a id="own" href="/admin/orders">orders</a>
      <a id="own-linked" href="${linked}">link</a>
      <a id="save" href="/admin/export.csv" download>export</a>
      <a id="hash" href="#part">part</a>
      <iframe id="f" src="https://other.test/frame"></iframe></body>`,
    "https://other.test/frame": `<!doctype html><body>${frame}</body>`,
  };
  await context.route("**/*", async (route) => {
    const u = new URL(route.request().url());
    const key = `${u.protocol}//${u.host}${u.pathname}`;
    if (route.request().isNavigationRequest()) {
      loads.push({ url: route.request().url(), top: route.request().frame().parentFrame() === null });
    }
    const body = pages[key] ?? "<p>elsewhere</p>";
    await route.fulfill({ status: 200, contentType: "text/html", body });
  });
  const page = await context.newPage();
  await page.goto("https://svc.test/admin");
  if (waitFrame) await page.frameLocator("#f").locator("body").waitFor();
  return { context, page, announced, loads };
}

// Waits until the top document has gone where `url` says (or `ms` passed), then a little for
// any late message.
async function wentTo(page, loads, url, ms = 5000) {
  const end = Date.now() + ms;
  while (Date.now() < end && !loads.some((l) => l.top && l.url === url)) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 300));
  return loads.some((l) => l.top && l.url === url);
}

test("a frame of another site that sends the window away is never announced", async () => {
  const cases = [
    // With a click in the frame: a link aimed at the top, and a script run by the click.
    { name: "link with target=_top", frame: `<a id="go" href="${linked}" target="_top">go</a>`, click: true },
    { name: "script on a click", frame: `<button id="go" onclick="top.location='${linked}'">go</button>`, click: true },
    // Without one: the frame's script as soon as it runs.
    { name: "script without a click", frame: `<script>top.location = "${linked}";</script>`, click: false },
    { name: "form aimed at the top", frame: `<form action="https://svc.test/desktop/linked" target="_top"><input name="t" value="${token}"></form><script>document.forms[0].submit()</script>`, click: false },
  ];
  for (const c of cases) {
    const { context, page, announced, loads } = await open(c.frame, { waitFrame: c.click });
    if (c.click) await page.frameLocator("#f").locator("#go").click({ noWaitAfter: true });
    const went = await wentTo(page, loads, linked);
    // Whether or not Chromium let the frame move the window, nothing may speak for the top.
    assert.deepEqual(announced, [], `${c.name} (window moved: ${went})`);
    if (c.click) assert.ok(went, `${c.name}: the frame did move the window`);
    await context.close();
  }
});

test("the top document announces its own navigations, with who started them", async () => {
  const { context, page, announced, loads } = await open("<p>frame</p>");
  await page.click("#own");
  assert.ok(await wentTo(page, loads, "https://svc.test/admin/orders"));
  assert.deepEqual(announced, [{ top: true, message: "kv-nav u-a https://svc.test/admin/orders" }]);
  await context.close();

  const second = await open("<p>frame</p>");
  await second.page.evaluate((to) => { location.href = to; }, linked);
  assert.ok(await wentTo(second.page, second.loads, linked));
  assert.deepEqual(second.announced, [{ top: true, message: `kv-nav --- ${linked}` }]);
  await second.context.close();
});

test("a download link, a fragment and the frame's own navigation", async () => {
  const { context, page, announced, loads } = await open(
    `<a id="inside" href="https://other.test/next">next</a>`);
  await page.click("#save");
  await page.click("#hash");
  await page.frameLocator("#f").locator("#inside").click();
  const end = Date.now() + 5000;
  while (Date.now() < end && !loads.some((l) => !l.top && l.url === "https://other.test/next")) {
    await new Promise((r) => setTimeout(r, 50));
  }
  await new Promise((r) => setTimeout(r, 300));
  assert.ok(loads.some((l) => !l.top && l.url === "https://other.test/next"), "the frame moved");
  // Only the download, marked as one; not the fragment, not the frame's own navigation.
  assert.deepEqual(announced, [{ top: true, message: "kv-nav uda https://svc.test/admin/export.csv" }]);
  await context.close();
});
