// Signing in with the real application against the stand-in service: the start check with the
// service down and back up, a wrong password, an account without a site, and a good sign-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Driven, localOrigin, makeHome, waitFor } from "./lib/rig.mjs";
import { DEMO, NO_SITE, StandIn, serviceBase, waitForFreePort } from "./lib/standin.mjs";
import { fill, screen } from "./lib/signin.mjs";


// The local login screen, as the window shows it after the service asked for a sign-in: the
// navigation policy brings the window there by itself.
async function toLoginScreen(d) {
  await waitFor(async () => (await d.url()).startsWith(`${localOrigin}/index.html#login`) &&
    (await screen(d)) === "login", { timeout: 20000, what: "the login screen" }).catch(async (e) => {
    throw new Error(`${e.message} at ${await d.url()}: ${await d.execute("return document.title")}`);
  });
}

test("splash, offline while the service is down, retry, resume, login; wrong password; no site; sign-in", async () => {
  await waitForFreePort();
  const home = makeHome();
  const d = await Driven.start(home);
  let service;
  try {
    await d.waitForPage(`${localOrigin}/index.html`);
    assert.equal(await d.execute("return document.documentElement.lang"), "bn");

    // Nobody answers on the service port: the start check ends on the offline screen.
    await waitFor(async () => (await screen(d)) === "offline", { timeout: 20000, what: "the offline screen" });
    assert.equal(await d.text(await d.find("#offline h1")), "ইন্টারনেট সংযোগ নেই");

    service = await StandIn.start();
    await d.click(await d.find("#retry"));
    await toLoginScreen(d);
    const probes = await service.requests("/desktop/login-needed");
    assert.ok(probes.length >= 1);
    assert.equal(probes[0].headers["user-agent"], "KelvoraDesktop/0.8.0");
    // The web view itself went to the resume page (it trusts the stand-in's authority).
    const resumed = await service.requests("/desktop/resume");
    assert.equal(resumed.length, 1);
    assert.notEqual(resumed[0].headers["user-agent"], "KelvoraDesktop/0.8.0");

    // A wrong password: the service's message, the password cleared, the email kept.
    await fill(d, "#em", `  ${DEMO.email} `);
    await fill(d, "#pw", "not-the-password");
    await d.click(await d.find("#go"));
    await waitFor(async () => d.execute("return !document.getElementById('err').hidden"), { what: "the error" });
    assert.equal(await d.text(await d.find("#err")), "ইমেইল বা পাসওয়ার্ড ভুল।");
    assert.equal(await d.execute("return document.getElementById('pw').value"), "");
    assert.equal(await d.execute("return document.getElementById('em').value"), DEMO.email);
    assert.equal(await d.execute("return document.activeElement.id"), "pw");
    const [sent] = await service.requests("/desktop/api/login");
    assert.equal(sent.body, JSON.stringify({ email: DEMO.email, password: "not-the-password" }));
    assert.equal(sent.headers["x-kelvora-desktop"], "0.8.0");

    // An account without a site: the setup button opens the service's get-started page outside.
    await fill(d, "#em", NO_SITE.email);
    await fill(d, "#pw", NO_SITE.password);
    await d.click(await d.find("#go"));
    const setup = await waitFor(async () => {
      try { return await d.find("#err button.act"); } catch { return null; }
    }, { what: "the setup button" });
    assert.equal(await d.text(setup), "ওয়েবে সেটআপ শেষ করুন");
    await d.click(setup);
    await waitFor(() => home.openedUrls().includes(`${serviceBase}/get-started`),
      { what: "the get-started page in the browser" });
    assert.equal(await d.execute("return document.getElementById('go').classList.contains('busy')"), false);

    // The demo account: the window leaves for the one-time entry address.
    await fill(d, "#em", DEMO.email);
    await fill(d, "#pw", DEMO.password);
    await d.click(await d.find("#go"));
    await waitFor(async () => (await service.requests("/desktop/enter")).length === 1,
      { timeout: 15000, what: "the entry address" });
    const [enter] = await service.requests("/desktop/enter");
    assert.match(enter.query, /^code=[A-Za-z0-9]{32}$/);
    assert.ok(!(await d.url()).startsWith(localOrigin), "the window has left the local page");
  } finally {
    await d.stop();
    await service?.stop();
    home.remove();
  }
});
