// The start of the real application against a service that answers the resume page badly: a
// connection dropped in the middle of the answer, an answer that never comes. The start screen
// has sent the window on its way and waits for it to go, so the window must always end on a
// screen a person can act on: the login screen, or the offline screen with its Try again.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Driven, localOrigin, makeHome, waitFor } from "./lib/rig.mjs";
import { StandIn, waitForFreePort } from "./lib/standin.mjs";
import { loginScreen, screen } from "./lib/signin.mjs";

// What the window shows: its document's address and screen, as a person would see it.
const shown = (d) => d.execute(
  "return location.href + ' ' + (document.getElementById('app')?.dataset.screen ?? document.title)");

async function withStart(fault, body) {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    await service.control("POST", "/_control/fault", { path: "/desktop/resume", ...fault });
    d = await Driven.start(home);
    await body(d, service);
  } finally {
    await d?.stop();
    await service.stop();
    home.remove();
  }
}

test("a resume answer cut off half-way: the window starts again and gets to the login screen", async () => {
  await withStart({ mode: "cut", times: 1 }, async (d, service) => {
    await loginScreen(d);
    // The resume page was asked for again: once cut off, once answered.
    assert.equal((await service.requests("/desktop/resume")).length, 2);
  });
});

test("a resume answer that never comes: the offline screen, and Try again gets in once the service answers", async () => {
  await withStart({ mode: "stall" }, async (d, service) => {
    await waitFor(async () => (await service.requests("/desktop/resume")).length === 1,
      { timeout: 30000, what: "the resume page asked for" });
    // The window waited for the answer long enough, then gave up on it.
    await waitFor(async () => (await screen(d)) === "offline", { timeout: 60000, interval: 250, what: "the offline screen" })
      .catch(async (e) => { throw new Error(`${e.message}: ${await shown(d)}`); });
    assert.equal(await shown(d), `${localOrigin}/index.html#offline offline`);
    assert.equal(await d.text(await d.find("#offline h1")), "ইন্টারনেট সংযোগ নেই");

    await service.control("DELETE", "/_control/fault");
    await d.click(await d.find("#retry"));
    await loginScreen(d);
    assert.equal((await service.requests("/desktop/resume")).length, 2);
  });
});
