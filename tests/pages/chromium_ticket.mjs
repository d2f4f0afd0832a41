// The ticket page in Chromium (the engine of the Windows web view), served with the application's
// content policy.
import assert from "node:assert/strict";
import { after, before, it } from "node:test";
import { launchChromium } from "./browser.mjs";
import { openLocalPage } from "./local_pages.mjs";
import { pageViolations, pageWatchPolicy } from "./ticket_cases.mjs";

// Registers the hooks that open ticket.html once for a file's tests; returns a getter for the
// engine, and adds a last test that the page broke neither its policy nor its script.
export function chromiumTicketPage() {
  let browser;
  let opened;
  const engine = {
    name: "Chromium",
    call: (fn, arg) => opened.page.evaluate(`(${fn.toString()})(${JSON.stringify(arg)})`),
  };
  before(async () => {
    browser = await launchChromium();
    opened = await openLocalPage(browser, "ticket.html");
    await engine.call(pageWatchPolicy, null);
  });
  after(async () => {
    await browser?.close();
  });
  return {
    engine: () => engine,
    policyTest: () =>
      it("the page keeps to its content policy and raises no script error", async () => {
        assert.deepEqual(await engine.call(pageViolations, null), []);
        assert.deepEqual(opened.violations, []);
        assert.deepEqual(opened.errors, []);
      }),
  };
}

// Runs one page function in a freshly opened ticket page and closes the browser again.
export async function chromiumTicketBench(fn, arg) {
  const browser = await launchChromium();
  try {
    const { page } = await openLocalPage(browser, "ticket.html");
    return await page.evaluate(`(${fn.toString()})(${JSON.stringify(arg)})`);
  } finally {
    await browser.close();
  }
}
