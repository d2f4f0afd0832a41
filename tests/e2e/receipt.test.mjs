// Receipts in the real application, signed in to the stand-in service, printing to a private
// CUPS: the bill page's Print button sends the bill straight to the chosen receipt printer; with
// none chosen, or with a printer that refuses the job, the print box opens once with the tip or
// the failure notice, and opening it never asks for a second receipt.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  Driven, closeWindow, findWindows, makeHome, notifications, sleep, waitFor,
} from "./lib/rig.mjs";
import { PrivateCups } from "./lib/cups.mjs";
import { StandIn, serviceBase } from "./lib/standin.mjs";
import { onPage, signIn } from "./lib/signin.mjs";
import { trayRegistrations } from "./lib/tray_item.mjs";

const billUrl = `${serviceBase}/admin/orders/1/bill`;
const page = "localhost/admin/orders/1/bill";
const tipBn = "পরামর্শ: রসিদ প্রিন্টার বেছে নিন (ট্রে আইকন → প্রিন্টার…), তাহলে বিল এই ঘর ছাড়াই প্রিন্ট হবে।";
const failedBn = "রসিদ প্রিন্টার সাড়া দেয়নি, তাই প্রিন্টের ঘর খুলেছে। প্রিন্টার চালু আছে কিনা দেখুন।";

async function signInToBill(d) {
  await signIn(d);
  await d.execute(`location.href = ${JSON.stringify(billUrl)}`);
  await onPage(d, billUrl);
}

function printLog(home) {
  const file = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean)
    .map((l) => l.replace(/^\d+ v\S+ /, ""));
}

function choosePrinter(home, name) {
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "printer.json"),
    JSON.stringify({ receipt: name, shop: 0, stations: {}, raw: [] }));
}

const printDialogs = () => findWindows("Print", { visible: true });

// One signed-in application on the bill page with its own home, service and print server.
async function withBill(printer, body) {
  const cups = await PrivateCups.start();
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    cups.addCaptureQueue("capture");
    cups.addCaptureQueue("closed");
    cups.reject("closed");
    if (printer !== undefined) choosePrinter(home, printer);
    d = await Driven.start(home, { extraEnv: { CUPS_SERVER: cups.server } });
    await signInToBill(d);
    await body({ d, home, cups });
  } catch (e) {
    // What the application and the print server were doing, for a failure on a busy machine.
    const tail = (s) => String(s).split("\n").slice(-15).join("\n");
    e.message += `\nprint.log: ${JSON.stringify(printLog(home))}` +
      `\nnotifications: ${JSON.stringify(notifications().slice(-3))}` +
      `\nprint dialogs: ${JSON.stringify(await printDialogs().catch(() => "?"))}` +
      `\ndriver and application:\n${tail(d ? d.log() : "")}` +
      `\ncupsd:\n${tail(fs.existsSync(path.join(cups.dir, "log", "error_log")) ?
        fs.readFileSync(path.join(cups.dir, "log", "error_log"), "utf8") : "")}`;
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    await cups.stop();
    home.remove();
  }
}

test("a chosen receipt printer gets the bill with no dialog", async () => {
  await withBill("capture", async ({ d, home, cups }) => {
    const before = notifications().length;
    await d.execute("document.getElementById('print').click()");
    await waitFor(() => printLog(home).length >= 1, { timeout: 30000, what: "the print.log line" });
    assert.deepEqual(printLog(home), [`receipt → capture ok (${page})`]);
    const pdf = path.join(cups.dir, "out", "capture.bin");
    await waitFor(() => fs.existsSync(pdf) && fs.statSync(pdf).size > 0, { what: "the captured job" });
    await waitFor(() => execFileSync("pdftotext", ["-enc", "UTF-8", pdf, "-"], { encoding: "utf8" })
      .includes("800"), { what: "the bill's total in the PDF" });
    const text = execFileSync("pdftotext", ["-enc", "UTF-8", pdf, "-"], { encoding: "utf8" });
    assert.match(text, /Bill #1/);
    assert.match(text, /Total/);
    assert.equal(cups.jobs("capture").length, 1);
    await sleep(500);
    assert.deepEqual(await printDialogs(), [], "no print box");
    assert.deepEqual(notifications().slice(before), []);
    // The page stays where it was.
    assert.equal(await d.execute("return location.href"), billUrl);
  });
});

test("with no receipt printer the print box opens once, with the tip", async () => {
  await withBill(undefined, async ({ d, home, cups }) => {
    const before = notifications().length;
    await d.execute("document.getElementById('print').click()");
    const [dialog] = await waitFor(async () => {
      const found = await printDialogs();
      return found.length ? found : null;
    }, { timeout: 20000, what: "the print box" });
    await waitFor(() => notifications().length > before, { what: "the tip notification" });
    // Time for a second request to show itself, had the box gone through the page's print.
    await sleep(1500);
    assert.deepEqual(printLog(home), [`receipt, no printer chosen: print box (${page})`]);
    assert.deepEqual(notifications().slice(before).map((n) => [n.title, n.body]), [["Kelvora", tipBn]]);
    assert.equal((await printDialogs()).length, 1);
    assert.deepEqual(cups.jobs("capture"), []);
    await closeWindow(dialog);
    await waitFor(async () => (await printDialogs()).length === 0, { what: "the print box to close" });
    await sleep(500);
    assert.equal(printLog(home).length, 1, "closing the box asks for nothing more");
  });
});

test("a printer that refuses the job logs the failure and falls back to the print box", async () => {
  await withBill("closed", async ({ d, home, cups }) => {
    const before = notifications().length;
    await d.execute("document.getElementById('print').click()");
    await waitFor(() => printLog(home).length >= 1, { timeout: 30000, what: "the print.log line" });
    assert.deepEqual(printLog(home),
      [`receipt → closed FAILED print status 1 (${page}); print box shown`]);
    const [dialog] = await waitFor(async () => {
      const found = await printDialogs();
      return found.length ? found : null;
    }, { timeout: 20000, what: "the print box" });
    await waitFor(() => notifications().length > before, { what: "the failure notification" });
    assert.deepEqual(notifications().slice(before).map((n) => [n.title, n.body]), [["Kelvora", failedBn]]);
    assert.deepEqual(cups.jobs("closed"), []);
    await closeWindow(dialog);
    await waitFor(async () => (await printDialogs()).length === 0, { what: "the print box to close" });
  });
});

// The application's own process: the child of the WebDriver that started it.
function appPid(d) {
  const out = execFileSync("pgrep", ["-P", String(d.proc.pid)], { encoding: "utf8" }).trim();
  const pid = Number(out.split("\n")[0]);
  assert.ok(pid > 0, `no application under the driver (${out})`);
  return pid;
}

function running(pid) {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
}

// The print box runs a loop of its own; the quit must end it rather than wait for it.
test("with the print box open, the desktop's SIGTERM and the tray's Quit still end the application", async () => {
  const here = path.dirname(new URL(import.meta.url).pathname);
  for (const how of ["SIGTERM", "tray"]) {
    // The desktop's own tray (a panel's watcher): the app's item registers there.
    const tray = trayRegistrations();
    await withBill(undefined, async ({ d }) => {
      await d.execute("document.getElementById('print').click()");
      await waitFor(async () => (await printDialogs()).length > 0,
        { timeout: 20000, what: "the print box" });
      const pid = appPid(d);
      if (how === "SIGTERM") {
        process.kill(pid, "SIGTERM");
      } else {
        const item = await tray.item();
        execFileSync("/usr/bin/python3", [path.join(here, "lib/sni_probe.py"), "event", item, "5"]);
      }
      await waitFor(() => !running(pid), { timeout: 10000, what: `the application to end (${how})` });
    });
  }
});
