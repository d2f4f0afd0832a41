// The page script of the main window in Chromium: service pages are served over https by route
// handlers (no network), and the two sentinel hosts answer 204, so a navigation there is recorded
// and the page stays where it is, as it does in the application.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { launchChromium } from "./browser.mjs";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");

// The script exactly as the application injects it: the text of src/shell/page_script.cpp with
// the sentinel hosts of src/shell/nav_policy.hpp put in.
function pageScript() {
  const cpp = fs.readFileSync(path.join(root, "src/shell/page_script.cpp"), "utf8");
  const hpp = fs.readFileSync(path.join(root, "src/shell/nav_policy.hpp"), "utf8");
  const text = cpp.slice(cpp.indexOf('R"js(') + 5, cpp.indexOf(')js"'));
  const host = (name) => hpp.match(new RegExp(`${name} = "([^"]+)"`))[1];
  return {
    text: text
      .replaceAll("__KV_OPEN_HOST__", host("open_sentinel_host"))
      .replaceAll("__KV_PRINT_HOST__", host("print_sentinel_host")),
    openHost: host("open_sentinel_host"),
    printHost: host("print_sentinel_host"),
  };
}

const script = pageScript();
let browser;

before(async () => {
  browser = await launchChromium();
});
after(async () => {
  await browser?.close();
});

const receiptMeta = '<meta name="kv-print" content="receipt">';

function adminPage(head = "") {
  return `<!doctype html><html><head>${head}<title>admin</title></head><body>
    <a id="blank" href="/admin/orders/7?tab=items" target="_blank">order</a>
    <a id="blank-upper" href="https://partner.example/help" target="_BLANK"><span id="inner">help</span></a>
    <a id="named" href="/admin/report" target="report">report</a>
    <a id="self" href="/admin/self" target="_self">self</a>
    <a id="top" href="/admin/top" target="_top">top</a>
    <a id="plain" href="/admin/plain">plain</a>
    <a id="nohref" target="_blank">no address</a>
  </body></html>`;
}

// A fresh page with the script injected; `pages` maps "scheme://host/path" to HTML.
async function openPage(url, pages) {
  const context = await browser.newContext();
  const page = await context.newPage();
  const sentinels = [];
  const loads = [];
  const popups = [];
  context.on("page", (p) => popups.push(p));
  await context.route("**/*", async (route) => {
    const u = new URL(route.request().url());
    if (u.host === script.openHost || u.host === script.printHost) {
      sentinels.push(route.request().url());
      await route.fulfill({ status: 204 });
      return;
    }
    const key = `${u.protocol}//${u.host}${u.pathname}`;
    if (route.request().isNavigationRequest()) loads.push(route.request().url());
    if (pages[key] !== undefined) {
      await route.fulfill({ status: 200, contentType: "text/html", body: pages[key] });
    } else {
      await route.fulfill({ status: 200, contentType: "text/html", body: "<p>elsewhere</p>" });
    }
  });
  {
    // Stands in for the browser's print box, which cannot be seen from here.
    await page.addInitScript(() => {
      window.__printBox = 0;
      window.__printThis = [];
      window.print = function () {
        window.__printBox += 1;
        window.__printThis.push(this === window);
      };
    });
  }
  await page.addInitScript(script.text);
  await page.goto(url);
  loads.length = 0;
  return { context, page, sentinels, loads, popups };
}

async function settle(page) {
  await page.waitForTimeout(150);
}

function openTarget(sentinelUrl) {
  const u = new URL(sentinelUrl);
  assert.equal(u.host, script.openHost);
  return u.searchParams.get("u");
}

test("markers are set once and a second run changes nothing", async () => {
  const { context, page, sentinels } = await openPage("https://shop.example/admin", {
    "https://shop.example/admin": adminPage(),
  });
  try {
    assert.deepEqual(await page.evaluate(() => [window.__kvDesk, window.__kvDeskQ]), [1, 1]);
    const same = await page.evaluate((text) => {
      const open = window.open;
      const print = window.print;
      window.eval(text);
      return window.open === open && window.print === print;
    }, script.text);
    assert.equal(same, true);
    // Still exactly one listener: one click, one request to open.
    await page.click("#blank");
    await settle(page);
    assert.equal(sentinels.length, 1);
  } finally {
    await context.close();
  }
});

test("window.open of a relative path opens the resolved address outside", async () => {
  const { context, page, sentinels, popups } = await openPage("https://shop.example/admin/orders", {
    "https://shop.example/admin/orders": adminPage(),
  });
  try {
    const result = await page.evaluate(() => window.open("7/print?copy=2#top", "_blank"));
    assert.equal(result, null);
    await settle(page);
    assert.equal(sentinels.length, 1);
    assert.equal(openTarget(sentinels[0]), "https://shop.example/admin/7/print?copy=2#top");
    assert.equal(popups.length, 0);
    assert.equal(page.url(), "https://shop.example/admin/orders");
  } finally {
    await context.close();
  }
});

test("window.open with nothing or an unusable address does nothing and never throws", async () => {
  const { context, page, sentinels } = await openPage("https://shop.example/admin", {
    "https://shop.example/admin": adminPage(),
  });
  try {
    const results = await page.evaluate(() => [
      window.open(),
      window.open(""),
      window.open("http://[broken"),
    ]);
    assert.deepEqual(results, [null, null, null]);
    await settle(page);
    assert.deepEqual(sentinels, []);
  } finally {
    await context.close();
  }
});

test("links that would open a new window go outside; the others navigate", async () => {
  const { context, page, sentinels, loads, popups } = await openPage("https://shop.example/admin", {
    "https://shop.example/admin": adminPage(),
  });
  try {
    await page.click("#blank");
    await page.click("#inner"); // a click inside the link counts for the link
    await page.click("#named");
    await page.click("#nohref");
    await settle(page);
    assert.deepEqual(sentinels.map(openTarget), [
      "https://shop.example/admin/orders/7?tab=items",
      "https://partner.example/help",
      "https://shop.example/admin/report",
    ]);
    assert.equal(popups.length, 0);
    assert.deepEqual(loads, []);
    assert.equal(page.url(), "https://shop.example/admin");

    for (const [id, expected] of [
      ["#self", "https://shop.example/admin/self"],
      ["#top", "https://shop.example/admin/top"],
      ["#plain", "https://shop.example/admin/plain"],
    ]) {
      await page.goto("https://shop.example/admin");
      loads.length = 0;
      await page.click(id);
      await page.waitForURL(expected);
      assert.deepEqual(loads, [expected]);
    }
    assert.equal(sentinels.length, 3);
  } finally {
    await context.close();
  }
});

test("window.print on an https receipt page asks for a silent print", async () => {
  const { context, page, sentinels } = await openPage("https://shop.example/admin/bill/9", {
    "https://shop.example/admin/bill/9": adminPage(receiptMeta),
  });
  try {
    await page.evaluate(() => window.print());
    await settle(page);
    assert.deepEqual(sentinels, [`https://${script.printHost}/?k=receipt`]);
    assert.equal(await page.evaluate(() => window.__printBox), 0);
    assert.equal(page.url(), "https://shop.example/admin/bill/9");
  } finally {
    await context.close();
  }
});

test("without the receipt marker, or off https, the normal print box opens", async () => {
  const cases = [
    ["https://shop.example/admin/a", adminPage()],
    ["https://shop.example/admin/b", adminPage('<meta name="kv-print" content="Receipt">')],
    ["https://shop.example/admin/c", adminPage('<meta name="kv-print" content="ticket">')],
    ["http://shop.example/admin/d", adminPage(receiptMeta)],
  ];
  for (const [url, html] of cases) {
    const { context, page, sentinels } = await openPage(url, { [url]: html });
    try {
      await page.evaluate(() => window.print());
      await settle(page);
      assert.deepEqual(sentinels, [], url);
      assert.equal(await page.evaluate(() => window.__printBox), 1, url);
    } finally {
      await context.close();
    }
  }
});

test("the kept print function is called on the window, however it is called", async () => {
  const { context, page } = await openPage("https://shop.example/admin", {
    "https://shop.example/admin": adminPage(),
  });
  try {
    const calledOnWindow = await page.evaluate(() => {
      // What the script kept is the stand-in installed before it; look at the `this` it gets.
      const kept = window.print;
      window.__printBox = 0;
      const probe = { print: kept };
      probe.print(); // called on another object
      const detached = kept;
      detached(); // called on nothing
      return window.__printBox === 2 && window.__printThis.every((t) => t === true);
    });
    assert.equal(calledOnWindow, true);
  } finally {
    await context.close();
  }
});
