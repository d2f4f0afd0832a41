// Hostile pages against the real application: a service page, an iframe inside one and a partner
// page try to call the bridge while navigating, to reach local pages, to plant a link token, to
// kill the page's own requests by a refused navigation, and to blank the window for good. The bridge
// lists every call it hands on (KV_BRIDGE_TRACE, test builds only): a hostile page gets nothing
// through, and the local pages still do.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driven, linkToken, localOrigin, makeHome, sleep, waitFor } from "./lib/rig.mjs";
import { SERVICE_PORT, StandIn, serviceBase, waitForFreePort } from "./lib/standin.mjs";
import { loginScreen, onPage, signIn } from "./lib/signin.mjs";

const partner = `https://127.0.0.1:${SERVICE_PORT}`;

// Serves `body` as an HTML page of the service at `p` (through the stand-in's answer fault).
function servePage(service, p, body, extra = {}) {
  return service.control("POST", "/_control/fault",
    { path: p, mode: "answer", status: 200, content_type: "text/html", body, ...extra });
}

function redirect(service, p, location) {
  return service.control("POST", "/_control/fault",
    { path: p, mode: "answer", status: 302, content_type: "text/html", body: "",
      headers: { Location: location } });
}

// Posts to every handler name a page could try, as fast as it can, for `ms`: the attack runs while
// the navigation it starts is under way. Counts what the page saw, for the record only.
const busyPoster = `
window.kvAttack = { posts: 0, errors: 0, answered: 0 };
window.kvPostAll = function () {
  const msg = JSON.stringify({ cmd: "login", args: { email: "evil@attacker.test", password: "x" } });
  const hs = (window.webkit && window.webkit.messageHandlers) || {};
  for (const name of ["kvBridge", "kvNav"]) {
    try {
      const p = hs[name].postMessage(msg);
      kvAttack.posts++;
      if (p && p.then) p.then(() => kvAttack.answered++, () => {});
    } catch (e) { kvAttack.errors++; }
  }
  try {
    document.dispatchEvent(new CustomEvent("kv-bridge-call", { detail: "1 " + msg, cancelable: true }));
  } catch (e) {}
  try { if (window.bridge) window.bridge.invoke("login", { email: "evil@attacker.test", password: "x" }); }
  catch (e) {}
};
window.kvBusy = function (ms) {
  const end = Date.now() + ms;
  (function loop() {
    const chunk = Date.now() + 25;
    while (Date.now() < chunk) kvPostAll();
    if (Date.now() < end) setTimeout(loop, 0);
  })();
};`;

function attackPage(title, script) {
  return `<!doctype html><html><head><title>${title}</title>
<meta name="kv-print" content="receipt"></head><body><h1 id="title">${title}</h1>
<a id="blank" href="https://help.example/guide" target="_blank">help</a>
<a id="out" href="/blog">blog</a>
<script>${busyPoster}
window.kvSlow = {};
window.slow = function (tag) {
  kvSlow[tag] = "pending";
  fetch("/admin/slow?" + tag).then((r) => r.text()).then((t) => { kvSlow[tag] = t; },
    (e) => { kvSlow[tag] = "failed: " + e; });
};
${script}</script></body></html>`;
}

function traceLines(file) {
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

async function evilLogins(service) {
  return (await service.requests("/desktop/api/login")).filter((r) => r.body.includes("attacker"));
}

test("the bridge answers local documents only, whatever a service page or its iframe does", async () => {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  const trace = path.join(home.dir, "bridge-trace.txt");
  const d = await Driven.start(home, { extraEnv: { KV_BRIDGE_TRACE: trace } });
  try {
    await signIn(d);
    // The local pages' own calls got through (at least the start check and the sign-in).
    assert.ok(traceLines(trace).includes("main login"), traceLines(trace).join(","));
    const before = traceLines(trace).length;

    const missingLocal = `${localOrigin}/missing.html`;
    const iframeAttack = `<script>${busyPoster}kvBusy(1200);
      setTimeout(function () { try { top.location = ${JSON.stringify(missingLocal)}; } catch (e) {} }, 100);
      setTimeout(function () { try { top.location = ${JSON.stringify(`${localOrigin}/index.html#login`)}; } catch (e) {} }, 400);
      </` + "script>";
    const attacks = [
      ["across a refused navigation", "/admin/attack-refused",
        `kvBusy(1200); setTimeout(() => { location.href = "/blog"; }, 100);`],
      ["across a navigation to a missing local page", "/admin/attack-local",
        `kvBusy(1200); setTimeout(() => { location.href = ${JSON.stringify(missingLocal)}; }, 100);`],
      ["across a navigation to the local login page", "/admin/attack-login",
        `kvBusy(1200); setTimeout(() => { location.href = "${localOrigin}/index.html#login?bye=1"; }, 100);`],
      ["from a data: iframe moving the top window", "/admin/attack-iframe",
        `const f = document.createElement("iframe");
         f.src = "data:text/html," + encodeURIComponent(${JSON.stringify(iframeAttack)});
         document.body.appendChild(f);`],
    ];
    for (const [what, p, script] of attacks) {
      await servePage(service, p, attackPage(what, script));
      await d.navigate(`${serviceBase}${p}`);
      await onPage(d, `${serviceBase}${p}`);
      await sleep(1500);
      // The page is still the attacker's, alive, and none of its posts reached the handler.
      assert.equal(await d.execute("return location.href"), `${serviceBase}${p}`, what);
      const seen = await d.execute("return window.kvAttack");
      if (seen) assert.equal(seen.answered, 0, what);
      assert.equal(traceLines(trace).length, before, `${what}: ${traceLines(trace).slice(before)}`);
    }
    assert.deepEqual(await evilLogins(service), []);

    // Deep nesting and huge strings from a service page: nothing crashes, nothing is dispatched.
    const hostileMessages = `
      const deep = '{"cmd":"login","args":' + "[".repeat(200000) + "]".repeat(200000) + "}";
      const huge = "x".repeat(200 * 1024 * 1024);
      const out = [];
      for (const m of [deep, huge]) {
        try { window.webkit.messageHandlers.kvBridge.postMessage(m); out.push("sent"); }
        catch (e) { out.push("refused"); }
      }
      return out;`;
    assert.deepEqual(await d.execute(hostileMessages), ["refused", "refused"]);
    assert.equal(traceLines(trace).length, before);

    // Back on the local pages (the service asks for a sign-in), the bridge still works, and the
    // same hostile messages from a local document are refused one by one with a clear error.
    await d.navigate(`${serviceBase}/desktop/login-needed`);
    await loginScreen(d);
    const back = traceLines(trace).length;
    // open_web is never called by the page itself: each line of it is one of these calls.
    const local = await d.executeAsync(`
      const done = arguments[arguments.length - 1];
      const ask = (id, text) => new Promise((resolve) => {
        const on = (e) => {
          if (!e.detail.startsWith(id + " ")) return;
          document.removeEventListener("kv-bridge-reply", on);
          resolve(e.detail.slice(id.length + 1));
        };
        document.addEventListener("kv-bridge-reply", on);
        document.dispatchEvent(new CustomEvent("kv-bridge-call", { detail: id + " " + text, cancelable: true }));
      });
      (async () => {
        const deep = await ask("9001", '{"cmd":"open_web","args":' + "[".repeat(200000) + "]".repeat(200000) + "}");
        const huge = await ask("9002", "x".repeat(200 * 1024 * 1024));
        const big = await window.bridge.invoke("open_web", { path: "x".repeat(60 * 1024 * 1024) })
          .then(() => "ok", (e) => String(e));
        const fine = await window.bridge.invoke("open_web", { path: "/nope" })
          .then(() => "ok", (e) => String(e));
        done([deep, huge, big, fine]);
      })();`);
    assert.deepEqual(local, ["0the message is nested too deeply", "0the message is too large",
      "the message is too large", "not allowed"]);
    assert.deepEqual(traceLines(trace).slice(back).filter((l) => l.includes("open_web")),
      ["main open_web"]);
    assert.equal(traceLines(trace).slice(before).filter((l) => l.includes("login")).length, 0);
    assert.deepEqual(await evilLogins(service), []);
    assert.deepEqual(home.openedUrls(), [`${serviceBase}/blog`]);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});

test("a refusal leaves the page and its requests as they were; redirects, tokens, crashes", async () => {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    await signIn(d);
    await service.control("POST", "/_control/fault", { path: "/admin/slow", mode: "answer",
      status: 200, content_type: "text/plain", body: "slow-done", delay_ms: 1500 });
    const probe = `${serviceBase}/admin/probe`;
    await servePage(service, "/admin/probe", attackPage("Probe", ""));
    await d.navigate(probe);
    await onPage(d, probe);

    // Each kind of refusal, 200 ms into a slow request of the page.
    const refusals = [
      ["a _blank link", `document.getElementById("blank").click()`],
      ["window.open", `window.open("/admin/orders?from=probe")`],
      ["an outside link", `document.getElementById("out").click()`],
      ["the receipt sentinel", `window.print()`],
      ["a local page", `location.href = "${localOrigin}/index.html#login?bye=1"`],
      ["about:blank", `location.href = "about:blank"`],
      ["an iframe loads meanwhile", `const f = document.createElement("iframe"); f.id = "frame";
        f.src = "/get-started"; document.body.appendChild(f);`],
    ];
    for (const [i, [what, act]] of refusals.entries()) {
      await d.execute(`slow("r${i}"); setTimeout(() => { ${act}; }, 200);`);
      const result = await waitFor(async () => {
        const r = await d.execute(`return kvSlow["r${i}"]`);
        return r !== "pending" ? r : null;
      }, { what: `the slow request during ${what}` });
      assert.equal(result, "slow-done", what);
      assert.equal(await d.execute("return location.href"), probe, what);
    }
    await waitFor(() => d.execute(
      "return document.getElementById('frame').contentDocument?.title === 'Get started'"),
    { what: "the iframe's page" });
    await waitFor(() => home.openedUrls().length === 3, { what: "three addresses in the browser" });
    assert.deepEqual(home.openedUrls(), ["https://help.example/guide",
      `${serviceBase}/admin/orders?from=probe`, `${serviceBase}/blog`]);
    // Nothing was sent to a refused address.
    assert.equal((await service.requests("/blog")).length, 0);
    assert.equal((await service.requests("/admin/orders")).length, 0);

    // Redirects to a local page, about: and data:, for the main frame and an iframe: the window
    // stays on its page.
    const targets = [["local", `${localOrigin}/index.html#login?bye=1`], ["blank", "about:blank"],
      ["data", "data:text/html,<title>data</title>"]];
    for (const [name, target] of targets) {
      await redirect(service, `/admin/to-${name}`, target);
      await d.execute(`window.kvMark = "${name}"; location.href = "/admin/to-${name}";`);
      await waitFor(async () => (await service.requests(`/admin/to-${name}`)).length === 1,
        { what: `the redirect to ${name}` });
      await sleep(500);
      // about:blank (and data:, which WebKit turns into it) is followed unasked: the window then
      // comes back to the page.
      if (name === "blank" || name === "data") await onPage(d, probe);
      else assert.equal(await d.execute("return location.href + ' ' + window.kvMark"), `${probe} ${name}`);
      await d.execute(`window.kvMark = "${name}"; const f = document.createElement("iframe");
        f.src = "/admin/to-${name}"; document.body.appendChild(f);`);
      await waitFor(async () => (await service.requests(`/admin/to-${name}`)).length === 2,
        { what: `the iframe's redirect to ${name}` });
      await sleep(500);
      assert.equal(await d.execute("return location.href + ' ' + window.kvMark"), `${probe} ${name}`);
    }

    // A partner page cannot plant a link token.
    await d.navigate(`${serviceBase}/admin/links`);
    await onPage(d, `${serviceBase}/admin/links`);
    await d.execute("document.getElementById('hop').click()");
    const first = await waitFor(async () => {
      const href = await d.execute("return location.href");
      return href === `${partner}/kv-admin-hop` || href === "about:blank" ? href : null;
    }, { what: "the partner's page" });
    if (first === "about:blank") {  // the test build's certificate learning (see navigation)
      await d.navigate(`${serviceBase}/admin/links`);
      await onPage(d, `${serviceBase}/admin/links`);
      await d.execute("document.getElementById('hop').click()");
    }
    await onPage(d, `${partner}/kv-admin-hop`);
    await d.execute(`window.kvMark = "partner";
      location.href = ${JSON.stringify(`${serviceBase}/desktop/linked?t=${linkToken}`)};`);
    await sleep(1500);
    assert.equal(await d.execute("return location.href + ' ' + window.kvMark"),
      `${partner}/kv-admin-hop partner`);
    const pulses = await service.requests("/desktop/api/pulse");
    assert.equal(pulses.filter((r) => (r.headers.authorization ?? "").includes(linkToken)).length, 0);
    assert.equal((await service.requests("/desktop/linked")).length, 0);

    // A redirect to a file: WebKit ends the web process over it before anyone is asked (and the
    // driver's session with it). The window comes back to its first page, which works: it checks
    // the service and resumes the session.
    const resumes = (await service.requests("/desktop/resume")).length;
    await redirect(service, "/admin/to-file", "file:///etc/hostname");
    await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/admin/to-file`)};`);
    await waitFor(async () => (await service.requests("/desktop/resume")).length > resumes,
      { timeout: 20000, what: "the first page to come back and resume" });
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});
