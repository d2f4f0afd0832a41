// Order alerts with the real application signed in through the stand-in service: new orders on
// the service arrive as notifications within one pulse, the count shows in the title while the
// window is not focused, focusing clears it; signed out, nothing is asked of the service.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  Driven, activateWindow, findWindows, makeHome, minimizeWindow, notifications, sleep, waitFor, xprop,
} from "./lib/rig.mjs";
import { StandIn } from "./lib/standin.mjs";
import { loginScreen, signIn } from "./lib/signin.mjs";


test("orders arrive as notifications within one pulse and count while the window is away", async () => {
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    await signIn(d);
    // The hand-over's own pulse has told the service where "now" is.
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length >= 1,
      { what: "the first pulse" });
    const [id] = await findWindows("Kelvora", { visible: true });
    await minimizeWindow(id);
    await sleep(300);

    const before = notifications().length;
    for (const n of [1, 2]) {
      await service.control("POST", "/_control/orders", { bn: `নতুন অর্ডার ${n}`, en: `New order ${n}` });
    }
    const arrived = await waitFor(() => {
      const got = notifications().slice(before);
      return got.length >= 2 ? got : null;
    }, { timeout: 25000, what: "the order notifications" });
    assert.deepEqual(arrived.map((n) => [n.title, n.body]),
      [["Kelvora", "নতুন অর্ডার 1"], ["Kelvora", "নতুন অর্ডার 2"]]);
    const [pulse] = (await service.requests("/desktop/api/pulse")).slice(-1);
    assert.match(pulse.headers.authorization, /^Bearer [A-Za-z0-9]{48}$/);

    await waitFor(async () => (await findWindows("(2) Kelvora")).includes(id), { what: "the count in the title" });
    assert.match(await xprop(id, "WM_HINTS"), /urgency/i, "the window asks for attention");

    await activateWindow(id);
    await waitFor(async () => (await findWindows("Kelvora")).includes(id), { what: "the title back to Kelvora" });
    assert.doesNotMatch(await xprop(id, "WM_HINTS"), /urgency/i);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});

test("signed out, no pulse reaches the service", async () => {
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    await loginScreen(d);
    await sleep(40000);
    assert.deepEqual(await service.requests("/desktop/api/pulse"), []);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});
