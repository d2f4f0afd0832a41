// The Printers window end to end: opened from the tray's menu in the real application, signed in
// to the stand-in service, with the private CUPS of tests/kitchen/run.sh ("sink" is a raw socket
// printer that keeps every job, "capture" keeps each job's PDF). The user maps a station, marks
// its printer raw, picks the receipt printer and saves, then prints both tests.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { fileURLToPath } from "node:url";
import {
  Driven, closeWindow, findWindows, localOrigin, makeHome, sleep, waitFor,
} from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { signIn } from "../e2e/lib/signin.mjs";
import { trayRegistrations } from "../e2e/lib/tray_item.mjs";
import { isTicket } from "./kitchen_lib.mjs";

const here = path.dirname(fileURLToPath(import.meta.url));
const sinkDir = process.env.KV_CUPS_SINK_DIR;
const captureFile = process.env.KV_CUPS_DIR && path.join(process.env.KV_CUPS_DIR, "out", "capture.bin");

function clickTrayEntry(item, id) {
  execFileSync("/usr/bin/python3", [path.join(here, "../e2e/lib/sni_probe.py"), "event", item, String(id)]);
}

const sinkJobs = () => fs.readdirSync(sinkDir).filter((f) => f.endsWith(".bin")).sort();

test("the Printers window maps a station, saves, and prints both tests", { timeout: 240000 }, async () => {
  assert.ok(sinkDir && captureFile, "run through tests/kitchen/run.sh");
  const standin = await StandIn.start();
  const home = makeHome();
  // The desktop's tray, as a panel runs it: the app's item registers there and its menu is
  // clicked over D-Bus.
  const tray = trayRegistrations();
  const logFile = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
  const printLog = () => (fs.existsSync(logFile) ? fs.readFileSync(logFile, "utf8") : "");
  const settings = () => JSON.parse(fs.readFileSync(path.join(home.configDir, "printer.json"), "utf8"));
  let d;
  try {
    d = await Driven.start(home);
    // From the login screen, as a user signs in: a navigation made while the splash screen still
    // checks the service loses to the start, which takes the window to the login screen.
    await signIn(d);
    const [main] = await d.request("GET", d.s("/window/handles"));

    // The tray's "Printers…" entry opens the window; a second click only brings it forward.
    const item = await tray.item();
    clickTrayEntry(item, 3);
    const handles = await waitFor(async () => {
      const h = await d.request("GET", d.s("/window/handles"));
      return h.length === 2 ? h : null;
    }, { timeout: 20000, what: "the Printers window" });
    const printers = handles.find((h) => h !== main);
    await d.request("POST", d.s("/window"), { handle: printers });
    await d.waitForPage(`${localOrigin}/printer.html`);
    assert.equal(await d.title(), "Kelvora — প্রিন্টার");
    await d.execute("localStorage.setItem('kv_lang', 'en')");
    await d.navigate(`${localOrigin}/printer.html`);
    await d.waitForPage(`${localOrigin}/printer.html`);

    const row = (name) => `[...document.querySelectorAll("#stations > *")]
      .find((r) => r.textContent.includes(${JSON.stringify(name)}))`;
    await waitFor(() => d.execute(`return !!(${row("Grill")}) && !!(${row("Bar")})`),
      { timeout: 20000, what: "the station rows" });
    const message = () => d.execute("const m = document.getElementById('msg'); return m.hidden ? '' : m.textContent");
    const choose = (select, value) => d.execute(`const s = ${select}; s.value = arguments[0];
      s.dispatchEvent(new Event("change", { bubbles: true }));`, value);
    const elementIn = async (script) => Object.values(await d.execute(`return ${script}`))[0];

    // Grill → sink, marked raw at once (saved without Save).
    await choose(`${row("Grill")}.querySelector("select")`, "sink");
    await d.click(await elementIn(`${row("Grill")}.querySelector("input[type=checkbox]")`));
    await waitFor(async () => (await message()).includes("now prints straight to the thermal head"),
      { timeout: 15000, what: "the raw mark's message" });
    assert.deepEqual(settings().raw, ["sink"]);
    assert.match(printLog(), /^\d+ v\S+ direct thermal \(ESC\/POS\) on for sink$/m);

    // Receipts → capture; Save writes both and says how many stations print here. The rows are
    // built anew once the page has read the saved settings back: the old Grill row is marked, so
    // that the wait below cannot be met by the row that is about to go.
    await choose("document.getElementById('receipt')", "capture");
    await d.execute(`${row("Grill")}.dataset.beforeSave = "1"`);
    await d.click(await d.find("#save"));
    await waitFor(async () => (await message()) === "Saved. This PC prints tickets for 1 station.",
      { timeout: 20000, what: "the saved message" });
    assert.deepEqual(settings(), { receipt: "capture", shop: 1001, stations: { 1: "sink" }, raw: ["sink"] });
    assert.match(printLog(), /^\d+ v\S+ receipt printer set: capture\n\d+ v\S+ station printers set: 1→sink$/m);
    // After the reload the choices are what was saved.
    await waitFor(() => d.execute(`const r = ${row("Grill")};
      return !!r && !r.dataset.beforeSave && r.querySelector("select").value === "sink"`),
      { timeout: 20000, what: "the reloaded Grill row" });

    // The station's Test prints the sample ticket as ESC/POS on the socket printer.
    const before = sinkJobs();
    await d.click(await elementIn(`[...${row("Grill")}.querySelectorAll("button")].find((b) => b.textContent === "Test")`));
    const job = await waitFor(() => sinkJobs().find((f) => !before.includes(f)),
      { timeout: 40000, interval: 100, what: "the test ticket at the printer" });
    assert.ok(isTicket(fs.readFileSync(path.join(sinkDir, job))), "the printer got no ESC/POS ticket");
    await waitFor(async () => (await message()) === 'Test ticket for "Grill" sent to "sink".',
      { timeout: 40000, what: "the test ticket's message" });
    assert.match(printLog(), /^\d+ v\S+ test KOT Grill → sink ok$/m);

    // The receipt Test prints the page's test receipt block, and nothing else of the page.
    fs.rmSync(captureFile, { force: true });
    await d.click(await d.find("#test"));
    await waitFor(async () => (await message()) === "Test receipt sent. Check the printer.",
      { timeout: 60000, what: "the test receipt's message" });
    await waitFor(() => fs.existsSync(captureFile) && fs.statSync(captureFile).size > 0,
      { timeout: 20000, what: "the test receipt's PDF" });
    const text = execFileSync("pdftotext", ["-layout", captureFile, "-"], { encoding: "utf8" });
    assert.match(text, /Test receipt/);
    // The slip names the printer on a line of its own.
    assert.match(text, /^\s*capture\s*$/m);
    assert.doesNotMatch(text, /Kitchen tickets|Save/);
    assert.match(printLog(), /^\d+ v\S+ test → capture ok$/m);

    // Asked again from the tray, the same window comes forward; closed, it is gone, and the tray
    // makes a new one.
    clickTrayEntry(item, 3);
    await sleep(1000);
    assert.deepEqual(await d.request("GET", d.s("/window/handles")), handles);
    const [win] = await findWindows("Kelvora — প্রিন্টার / Printers", { visible: true });
    await closeWindow(win);
    await waitFor(async () => (await d.request("GET", d.s("/window/handles"))).length === 1,
      { what: "the Printers window to go" });
    clickTrayEntry(item, 3);
    await waitFor(async () => (await d.request("GET", d.s("/window/handles"))).length === 2,
      { timeout: 20000, what: "a new Printers window" });
  } catch (e) {
    e.message += `\nprint.log:\n${printLog() || "(none)"}\napp output:\n${d?.log?.() ?? ""}`;
    throw e;
  } finally {
    await d?.stop();
    home.remove();
    await standin.stop();
  }
});
