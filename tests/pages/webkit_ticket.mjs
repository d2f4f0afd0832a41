// The application's own ticket page in WebKitGTK: the real build/kelvora-desktop started through
// WebKitWebDriver on the private desktop of the end-to-end rig, its main view sent to the ticket
// page, and page functions run there as scripts.
import assert from "node:assert/strict";
import fs from "node:fs";
import { after, before, it } from "node:test";
import { Driven, binary, localOrigin, makeHome, waitFor } from "../e2e/lib/rig.mjs";
import { pageViolations, pageWatchPolicy } from "./ticket_cases.mjs";

export const ticketUrl = `${localOrigin}/ticket.html`;

async function openTicketPage() {
  assert.ok(fs.existsSync(binary), `${binary} is missing: run scripts/build.sh test first`);
  const home = makeHome();
  let driven;
  try {
    driven = await Driven.start(home);
    await driven.navigate(ticketUrl);
    await driven.waitForPage(ticketUrl);
    // The address changes before the new document takes over: wait for the page's own script.
    await waitFor(async () => (await driven.execute("return typeof window.kvRaster")) === "function",
      { what: "the ticket page script" });
  } catch (e) {
    await driven?.stop();
    home.remove();
    throw e;
  }
  const engine = {
    name: "WebKitGTK",
    // Results come back wrapped so that a thrown error reaches the test as its message.
    async call(fn, arg) {
      const r = await driven.executeAsync(
        `const done = arguments[arguments.length - 1];
         Promise.resolve().then(() => (${fn.toString()})(arguments[0]))
           .then((ok) => done({ ok }), (e) => done({ err: String(e) + " " + ((e && e.stack) || "") }));`,
        arg === undefined ? null : arg);
      if (r && "err" in r) throw new Error(`in the page: ${r.err}`);
      return r ? r.ok : r;
    },
  };
  return {
    engine,
    async close() {
      await driven.stop();
      home.remove();
    },
  };
}

// Registers the hooks that start the application once for a file's tests; returns a getter for
// the engine, and adds a last test that the page broke no rule of its content policy.
export function webkitTicketPage() {
  let opened;
  before(async () => {
    opened = await openTicketPage();
    await opened.engine.call(pageWatchPolicy, null);
  });
  after(async () => {
    await opened?.close();
  });
  return {
    engine: () => opened.engine,
    policyTest: () =>
      it("the page keeps to its content policy", async () => {
        assert.deepEqual(await opened.engine.call(pageViolations, null), []);
      }),
  };
}

// Runs one page function in the application's ticket page and stops the application again.
export async function webkitTicketBench(fn, arg) {
  const opened = await openTicketPage();
  try {
    return await opened.engine.call(fn, arg);
  } finally {
    await opened.close();
  }
}
