// Signing out on the service wipes the service's side of the web view, not the local pages': the
// language chosen on the login screen stays.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Driven, localOrigin, makeHome, sleep, waitFor } from "./lib/rig.mjs";
import { DEMO, StandIn, serviceBase, waitForFreePort } from "./lib/standin.mjs";
import { fill, onPage, screen } from "./lib/signin.mjs";


async function loginScreen(d) {
  await waitFor(async () => (await d.url()).startsWith(`${localOrigin}/index.html#login`) &&
    (await screen(d)) === "login", { timeout: 20000, what: "the login screen" });
}

test("sign-out keeps the chosen language and wipes the service's cookies and storage", async () => {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    await loginScreen(d);
    await d.click(await d.find(".lang button[data-lang=en]"));
    assert.equal(await d.execute("return localStorage.getItem('kv_lang')"), "en");

    await fill(d, "#em", DEMO.email);
    await fill(d, "#pw", DEMO.password);
    await d.click(await d.find("#go"));
    await onPage(d, `${serviceBase}/admin`);
    await d.execute("localStorage.setItem('kv_probe', 'service data')");

    await d.execute("document.getElementById('logout').click()");
    await sleep(400);
    await loginScreen(d);
    assert.equal(await d.url(), `${localOrigin}/index.html#login?bye=1`);
    assert.equal(await d.execute("return document.documentElement.lang"), "en");
    assert.equal(await d.execute("return localStorage.getItem('kv_lang')"), "en");
    assert.equal(await d.text(await d.find("#bye")), "You have logged out.");

    // The service no longer knows this window, and its pages' storage is gone.
    const before = (await service.requests("/desktop/resume")).length;
    await d.navigate(`${serviceBase}/desktop/resume`);
    await loginScreen(d);
    const resumes = await service.requests("/desktop/resume");
    assert.equal(resumes.length, before + 1);
    assert.ok(!(resumes.at(-1).headers.cookie ?? "").includes("kv_session"));
    await fill(d, "#em", DEMO.email);
    await fill(d, "#pw", DEMO.password);
    await d.click(await d.find("#go"));
    await onPage(d, `${serviceBase}/admin`);
    assert.equal(await d.execute("return localStorage.getItem('kv_probe')"), null);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});
