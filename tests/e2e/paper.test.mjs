// Receipts a page cannot run away with, in the real application printing to a private CUPS: a
// bill page that calls print() in a loop prints one receipt, and one more for each click on its
// Print button; a frame of another site that keeps sending the window back to an auto-printing
// bill prints nothing more; a bill that runs on for metres prints a bounded length; and a page
// that goes on right after print() (another page, a download) still gets its bill printed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driven, makeHome, sleep, waitFor } from "./lib/rig.mjs";
import { PrivateCups } from "./lib/cups.mjs";
import { SERVICE_PORT, serve, StandIn, serviceBase } from "./lib/standin.mjs";
import { onPage, signIn, visit } from "./lib/signin.mjs";

// A sub-domain of the service: another site's frame inside a bill page (shops' own pages live on
// such names).
const shop = `https://shop.localhost:${SERVICE_PORT}`;

function billPage(n, script, body = "") {
  return `<!doctype html><html><head><title>Bill ${n}</title>
<meta name="kv-print" content="receipt"></head><body><h1>Bill ${n}</h1><p>Total 800</p>
<button id="again" onclick="window.print()">Print</button>${body}
<script>${script}</script></body></html>`;
}

function printLog(home) {
  const file = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
  if (!fs.existsSync(file)) return [];
  return fs.readFileSync(file, "utf8").split("\n").filter(Boolean)
    .map((l) => l.replace(/^\d+ v\S+ /, ""));
}

const okLine = (n) => `receipt → capture ok (localhost/admin/orders/${n}/bill)`;

// The captured jobs' pages, each job's PDF taken from the capture file as CUPS wrote it last.
function pdfText(cups) {
  const pdf = path.join(cups.dir, "out", "capture.bin");
  return execFileSync("pdftotext", ["-enc", "UTF-8", pdf, "-"], { encoding: "utf8" });
}

function pdfPages(cups) {
  const pdf = path.join(cups.dir, "out", "capture.bin");
  const info = execFileSync("pdfinfo", [pdf], { encoding: "utf8" });
  return Number(/^Pages:\s+(\d+)/m.exec(info)[1]);
}

async function withBills(body) {
  const cups = await PrivateCups.start();
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    cups.addCaptureQueue("capture");
    fs.mkdirSync(home.configDir, { recursive: true });
    fs.writeFileSync(path.join(home.configDir, "printer.json"),
      JSON.stringify({ receipt: "capture", shop: 0, stations: {}, raw: [] }));
    await serve(service, "/admin/warm", "<!doctype html><title>warm</title><h1>Orders</h1>");
    d = await Driven.start(home, { extraEnv: { CUPS_SERVER: cups.server } });
    await signIn(d);
    await body({ d, home, cups, service });
  } catch (e) {
    const tail = (s) => String(s).split("\n").slice(-20).join("\n");
    e.message += `\nprint.log: ${JSON.stringify(printLog(home))}` +
      `\njobs: ${JSON.stringify(cups.jobs("capture"))}\napplication:\n${tail(d ? d.log() : "")}`;
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    await cups.stop();
    home.remove();
  }
}

async function openBill(d, n) {
  const url = `${serviceBase}/admin/orders/${n}/bill`;
  await d.execute(`location.href = ${JSON.stringify(url)}`);
  await onPage(d, url);
}

test("a page that calls print() every 300 ms prints once; a click on Print prints again", async () => {
  await withBills(async ({ d, home, cups, service }) => {
    await serve(service, "/admin/orders/31/bill", billPage(31,
      "let n = 0; const t = setInterval(() => { if (++n >= 15) clearInterval(t); window.print(); }, 300);"));
    await openBill(d, 31);
    await waitFor(() => printLog(home).includes(okLine(31)), { timeout: 30000, what: "the receipt" });
    // The loop runs 4.5 s: time for every further request to show, had it printed.
    await sleep(6000);
    assert.equal(await d.execute("return n"), 15, "the loop ran to its end");
    // The receipt's line comes when CUPS has it done, so a refusal can come before it.
    assert.deepEqual(printLog(home).sort(), [
      "receipt not printed silently: this page printed its receipt already; a click on its " +
        "Print button prints another (localhost/admin/orders/31/bill)",
      okLine(31),
    ].sort());
    assert.equal(cups.jobs("capture").length, 1);
    // The cashier's own click on the page's Print button.
    await d.click(await d.find("#again"));
    await waitFor(() => printLog(home).filter((l) => l === okLine(31)).length === 2,
      { timeout: 30000, what: "the clicked receipt" });
    await waitFor(() => cups.jobs("capture").length === 2, { what: "the second job" });
    await sleep(1500);
    assert.equal(cups.jobs("capture").length, 2);
  });
});

test("a frame of another site sending the window back to an auto-printing bill prints nothing more", async () => {
  await withBills(async ({ d, home, cups, service }) => {
    const bill = `${serviceBase}/admin/orders/32/bill`;
    await serve(service, "/admin/orders/32/bill", billPage(32,
      "addEventListener('load', () => window.print());",
      `<iframe id="frame" src="${shop}/bounce"></iframe>`));
    await serve(service, "/bounce", `<!doctype html><title>ad</title><script>
setTimeout(() => { top.location.href = ${JSON.stringify(bill)}; }, 1200);</script>`);
    await visit(d, `${shop}/admin/warm`);
    await visit(d, `${serviceBase}/admin/warm`);
    await openBill(d, 32);
    await waitFor(() => printLog(home).includes(okLine(32)), { timeout: 30000, what: "the receipt" });
    // The frame brings the bill back again and again, no click anywhere.
    await waitFor(async () => (await service.requests("/admin/orders/32/bill")).length >= 5,
      { timeout: 30000, what: "the frame to bring the bill back four times" });
    await sleep(2000);
    assert.deepEqual(printLog(home).sort(), [
      "receipt not printed silently: another frame, not the page itself, brought the window " +
        "here; a click on its Print button prints it (localhost/admin/orders/32/bill)",
      okLine(32),
    ].sort());
    assert.equal(cups.jobs("capture").length, 1);
  });
});

test("a bill that runs on for 100,000 pixels prints a bounded length, and says so", async () => {
  await withBills(async ({ d, home, cups, service }) => {
    await serve(service, "/admin/orders/33/bill", billPage(33,
      "addEventListener('load', () => window.print());",
      "<div style=\"height:100000px;border-left:4px solid black\">runs on</div>"));
    await openBill(d, 33);
    await waitFor(() => printLog(home).includes(okLine(33)), { timeout: 60000, what: "the receipt" });
    await waitFor(() => cups.jobs("capture").length === 1, { what: "the job" });
    // A4 queue: 1.5 m of paper is five sheets.
    assert.equal(pdfPages(cups), 5);
    const cut = printLog(home).filter((l) => l.startsWith("receipt → capture cut to 5 of about "));
    assert.equal(cut.length, 1, "one line tells the cut");
    const about = Number(/of about (\d+) pages/.exec(cut[0])[1]);
    assert.ok(about > 50, `the whole page would have taken ${about} pages`);
  });
});

test("print() followed at once by another page, or by a download, still prints the bill", async () => {
  await withBills(async ({ d, home, cups, service }) => {
    await serve(service, "/admin/export.csv", "day,total\n1,800\n",
      { type: "text/csv", headers: { "content-disposition": "attachment; filename=\"day.csv\"" } });
    const cases = [
      { n: 34, then: "location.href = '/admin/warm';", ends: `${serviceBase}/admin/warm` },
      { n: 35, then: "location.href = '/admin/export.csv';", ends: `${serviceBase}/admin/orders/35/bill` },
    ];
    for (const [i, c] of cases.entries()) {
      await serve(service, `/admin/orders/${c.n}/bill`, billPage(c.n,
        `setTimeout(() => { window.print(); ${c.then} }, 300);`));
      await openBill(d, c.n);
      await waitFor(() => printLog(home).length > i, { timeout: 30000, what: `the print.log line of ${c.n}` });
      assert.equal(printLog(home)[i], okLine(c.n));
      await waitFor(() => cups.jobs("capture").length === i + 1, { what: `the job of ${c.n}` });
      // The bill itself went out, not the page that came after it.
      await waitFor(() => pdfText(cups).includes(`Bill ${c.n}`), { what: `bill ${c.n} in the PDF` });
      await waitFor(async () => (await d.execute("return location.href")) === c.ends,
        { what: `the page to go on to ${c.ends}` });
    }
    await sleep(1000);
    assert.equal(printLog(home).length, 2);
    assert.equal(cups.jobs("capture").length, 2);
  });
});
