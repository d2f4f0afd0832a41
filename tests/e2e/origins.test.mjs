// Only the service's own origin acts for the shop, in the real application. A frame of a service
// sub-domain inside an administration page moves the window to a page of its own (no click), and
// that page, now the top document, tries to sign the PC in to another shop, to print silently, to
// admit a partner and to sign the PC out. A partner the service admitted, once it is the top
// document, tries to print silently and to sign the PC out. Everything is checked by what
// arrives: the service's records (whose token the pulses and kitchen polls carry), the printer,
// the print log, the browser stand-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driven, makeHome, sleep, waitFor } from "./lib/rig.mjs";
import { PrivateCups } from "./lib/cups.mjs";
import { SERVICE_PORT, serve, StandIn, serviceBase } from "./lib/standin.mjs";
import { onPage, signIn, visit } from "./lib/signin.mjs";

// A sub-domain of the service (shops' own pages live on such names) and a partner site: both the
// stand-in again, under names its certificate carries.
const shop = `https://shop.localhost:${SERVICE_PORT}`;
const partner = `https://127.0.0.1:${SERVICE_PORT}`;

// A page that asks for a silent receipt print and carries out `act` 300 ms after it loads.
function actingPage(title, act) {
  return `<!doctype html><html><head><title>${title}</title>
<meta name="kv-print" content="receipt"></head><body><h1>${title}</h1>
<script>window.kvMark = ${JSON.stringify(title)}; setTimeout(() => { ${act} }, 300);</script>
</body></html>`;
}

const bearer = (r) => (r.headers.authorization ?? "").replace(/^Bearer /, "");

function printLog(home) {
  const file = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

// A signed-in application whose receipts and kitchen station print to a private CUPS queue; after
// `attack`, checks what arrived: no hand-over, no sign-out, no second login probe, no receipt,
// the PC's own token on every pulse and kitchen poll, and both go on.
async function signedIn(attack) {
  const cups = await PrivateCups.start();
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    cups.addCaptureQueue("capture");
    fs.mkdirSync(home.configDir, { recursive: true });
    fs.writeFileSync(path.join(home.configDir, "printer.json"),
      JSON.stringify({ receipt: "capture", shop: 1001, stations: { 1: "capture" }, raw: [] }));
    d = await Driven.start(home, { extraEnv: { CUPS_SERVER: cups.server } });
    await signIn(d, { email: "demo@kelvora.test", password: "kelvora-demo" });
    const pulses = await waitFor(async () => {
      const p = await service.requests("/desktop/api/pulse");
      return p.length ? p : null;
    }, { what: "the hand-over's pulse" });
    const token = bearer(pulses[0]);
    assert.match(token, /^[A-Za-z0-9]{48}$/);
    await waitFor(async () => (await service.requests("/desktop/api/prints")).length > 0,
      { timeout: 20000, what: "the kitchen poll" });
    await serve(service, "/admin/warm", "<!doctype html><title>warm</title>");
    const probes = (await service.requests("/desktop/login-needed")).length;

    await attack({ d, service, home });

    assert.deepEqual(await service.requests("/desktop/linked"), []);
    assert.equal((await service.requests("/desktop/login-needed")).length, probes);
    const since = (await service.requests("/desktop/api/pulse")).length;
    const polls = (await service.requests("/desktop/api/prints")).length;
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length > since,
      { timeout: 25000, what: "a pulse after the attacks" });
    await waitFor(async () => (await service.requests("/desktop/api/prints")).length > polls,
      { timeout: 25000, what: "a kitchen poll after the attacks" });
    for (const r of await service.requests("/desktop/api/pulse")) {
      assert.equal(bearer(r), token, "the pulse's bearer");
    }
    for (const r of await service.requests("/desktop/api/prints")) {
      assert.equal(bearer(r), token, "the kitchen poll's bearer");
    }
    assert.deepEqual(printLog(home), []);
    assert.deepEqual(cups.jobs("capture"), []);
  } catch (e) {
    e.message += `\napplication:\n${String(d?.log?.() ?? "").split("\n").slice(-20).join("\n")}`;
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    await cups.stop();
    home.remove();
  }
}

test("a frame of a service sub-domain, and its page as the top document, act for nobody", async () => {
  await signedIn(async ({ d, service, home }) => {
    await visit(d, `${shop}/admin/warm`);
    await visit(d, `${serviceBase}/admin/warm`);
    // No click anywhere: the frame brings its own page into the window (a sub-domain's page may
    // be shown), and that page acts.
    const planted = "Sh0" + "q7W6e5".repeat(7) + "R34";  // 48 letters and digits
    const acts = [
      { what: "another shop's link", act: `location.href = ${JSON.stringify(`${serviceBase}/desktop/linked?t=${planted}`)};` },
      { what: "a silent print", act: "window.print();" },
      { what: "a partner's admission", act: `location.href = ${JSON.stringify(`${partner}/kv-admin-hop/sub`)};` },
      { what: "the sign-out", act: `location.href = ${JSON.stringify(`${serviceBase}/desktop/login-needed`)};` },
      { what: "the service's login page", act: `location.href = ${JSON.stringify(`${serviceBase}/login`)};` },
    ];
    for (const [i, c] of acts.entries()) {
      const top = `${shop}/admin/shop-top-${i}`;
      await serve(service, `/admin/shop-top-${i}`, actingPage(`shop ${i}`, c.act));
      await serve(service, `/shop-frame-${i}`, `<!doctype html><title>shop frame</title><script>
addEventListener("message", () => { top.location = ${JSON.stringify(top)}; });</script>`);
      await serve(service, `/admin/menu-${i}`, `<!doctype html><title>Menu ${i}</title>
<iframe id="frame" src="${shop}/shop-frame-${i}" onload="window.kvFrameLoaded = true"></iframe>`);
      await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/admin/menu-${i}`)}`);
      await onPage(d, `${serviceBase}/admin/menu-${i}`);
      await waitFor(() => d.execute("return window.kvFrameLoaded === true"), { what: "the frame" });
      await d.execute("document.getElementById('frame').contentWindow.postMessage('go', '*')");
      await onPage(d, top);
      await sleep(1500);
      assert.deepEqual(await d.execute("return [location.href, window.kvMark]"), [top, `shop ${i}`],
        `${c.what}: the sub-domain's page stays as it was`);
    }
    assert.deepEqual(await service.requests("/kv-admin-hop/sub"), []);
    // The partner's admission and the service's login page went to the browser, as from any
    // page outside the service's own origin.
    assert.deepEqual(home.openedUrls(), [`${partner}/kv-admin-hop/sub`, `${serviceBase}/login`]);
  });
});

test("a partner the service admitted, as the top document, prints nothing and signs nothing out", async () => {
  await signedIn(async ({ d, service, home }) => {
    const hop = `${partner}/kv-admin-hop/bill`;
    await serve(service, "/kv-admin-hop/bill", actingPage("partner bill",
      `window.print(); setTimeout(() => { location.href = ${JSON.stringify(`${serviceBase}/desktop/login-needed`)}; }, 700);`));
    await serve(service, "/admin/partners", `<!doctype html><title>Partners</title>
<a id="hop" href="${hop}">partner</a>`);
    // The service's own link admits the partner (again, should the first load be the test
    // build's certificate learning).
    for (let i = 0; i < 3; i++) {
      await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/admin/partners`)}`);
      await onPage(d, `${serviceBase}/admin/partners`);
      await d.execute("document.getElementById('hop').click()");
      const h = await waitFor(async () => {
        const x = await d.execute("return location.href");
        return x === hop || x === "about:blank" ? x : null;
      }, { timeout: 20000, what: "the partner's page" });
      if (h === hop) break;
    }
    await onPage(d, hop);
    await sleep(2000);
    assert.deepEqual(await d.execute("return [location.href, window.kvMark]"), [hop, "partner bill"],
      "the partner's page stays as it was");
    assert.deepEqual(home.openedUrls(), []);
  });
});

test("frames that send the window outside it, again and again, open nothing", async () => {
  await signedIn(async ({ d, service, home }) => {
    // A frame sends the window to a service page outside the window's paths every 1.1 s; a
    // sandboxed one that may navigate the top sends it to another site and to a hop. No click
    // anywhere. (Both come from a sub-domain, whose certificate the window learns by a visit.)
    await serve(service, "/storm-frame", `<!doctype html><title>storm</title><script>
let n = 0; setInterval(() => { top.location = ${JSON.stringify(`${serviceBase}/blog?n=`)} + n++; }, 1100);
</script>`);
    await serve(service, "/sandbox-frame", `<!doctype html><title>sandbox</title><script>
let n = 0; setInterval(() => {
  top.location = n++ % 2 ? "https://evil.example/pay?n=" + n : ${JSON.stringify(`${partner}/kv-admin-hop/sbx?n=`)} + n;
}, 700);
</script>`);
    const page = `${serviceBase}/admin/storm-frames`;
    await serve(service, "/admin/storm-frames", `<!doctype html><title>Storm</title>
<iframe src="${shop}/storm-frame"></iframe>
<iframe sandbox="allow-scripts allow-top-navigation" src="${shop}/sandbox-frame"></iframe>
<script>window.kvMark = "storm";</script>`);
    await visit(d, `${shop}/admin/warm`);
    await d.execute(`location.href = ${JSON.stringify(page)}`);
    await onPage(d, page);
    await waitFor(async () => (await service.requests("/sandbox-frame")).length > 0 &&
      (await service.requests("/storm-frame")).length > 0, { what: "both frames" });
    await sleep(9000);
    assert.deepEqual(await d.execute("return [location.href, window.kvMark]"), [page, "storm"]);
    assert.deepEqual(home.openedUrls(), [], "the browser was opened");
    assert.deepEqual(await service.requests("/kv-admin-hop/sbx"), []);
    // The top document's own navigation to the same address still opens it.
    await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/blog?own`)}`);
    await waitFor(() => home.openedUrls().length === 1, { what: "the page's own link" });
    assert.deepEqual(home.openedUrls(), [`${serviceBase}/blog?own`]);
  });
});
