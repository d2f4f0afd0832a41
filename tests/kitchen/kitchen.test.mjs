// Kitchen tickets end to end: the real application on the private desktop, signed in to the
// stand-in service, its stations mapped to queues of the private CUPS of tests/kitchen/run.sh.
// A ticket made through the stand-in's control API must come out of the loopback printer as
// ESC/POS bytes and be reported printed; a stopped queue must give a failed report, a print.log
// line and one notification; a window closed to the tray must not stop the kitchen.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import {
  Driven, closeWindow, findWindows, makeHome, waitFor,
} from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { signIn } from "../e2e/lib/signin.mjs";
import { isTicket } from "./kitchen_lib.mjs";

const sinkDir = process.env.KV_CUPS_SINK_DIR;

function notifyLines() {
  const log = process.env.KV_NOTIFY_LOG;
  if (!log || !fs.existsSync(log)) return [];
  return fs.readFileSync(log, "utf8").split("\n").filter((l) => / Notify "/.test(l));
}

function sinkJobs() {
  return fs.readdirSync(sinkDir).filter((f) => f.endsWith(".bin")).sort();
}

async function doneReport(standin, id) {
  return waitFor(async () => {
    const { done } = await standin.control("GET", "/_control/done");
    return done.find((d) => d.id === id);
  }, { timeout: 40000, interval: 250, what: `the done report of job ${id}` });
}

async function newSinkJob(before) {
  const file = await waitFor(() => sinkJobs().find((f) => !before.includes(f)),
    { timeout: 40000, interval: 100, what: "a ticket at the printer" });
  return fs.readFileSync(path.join(sinkDir, file));
}

test("kitchen tickets print by themselves, failures are told once, the tray keeps printing",
  { timeout: 240000 }, async () => {
    assert.ok(sinkDir, "run through tests/kitchen/run.sh");
    const standin = await StandIn.start();
    const home = makeHome();
    let d;
    try {
      fs.mkdirSync(home.configDir, { recursive: true });
      fs.writeFileSync(path.join(home.configDir, "printer.json"), JSON.stringify({
        receipt: null, shop: 1001, stations: { 1: "sink", 2: "stopped" }, raw: ["sink", "stopped"],
      }));
      d = await Driven.start(home);
      // Signed in as a user does, from the login screen: navigating the window before the
      // splash screen has finished its start check races the start, which then takes the
      // window to the login screen.
      await signIn(d);

      // A ticket for the Grill reaches the raw socket printer and is reported printed.
      let before = sinkJobs();
      const grill = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no: 101 });
      assert.ok(isTicket(await newSinkJob(before)), "the printer got no ESC/POS ticket");
      const ok = await doneReport(standin, grill.id);
      assert.equal(ok.ok, true);
      assert.equal(ok.error, undefined);
      const [poll] = await standin.requests("/desktop/api/prints");
      const kept = fs.readFileSync("/proc/sys/kernel/hostname", "utf8").trim()
        .replace(/[^A-Za-z0-9_-]/g, "").slice(0, 30);
      assert.equal(JSON.parse(poll.body).device, kept ? `App ${kept}` : "Kelvora app");

      // Two tickets for the Bar, whose queue is stopped: both reported failed with the queue's
      // reason and logged, and one notification for the two.
      const noticesBefore = notifyLines().length;
      const bar1 = await standin.control("POST", "/_control/jobs/sample",
        { type: "kot", station_id: 2, station: "Bar", no: 102 });
      const failed = await doneReport(standin, bar1.id);
      assert.equal(failed.ok, false);
      assert.equal(failed.error, "printer is stopped (Out of paper)");
      const bar2 = await standin.control("POST", "/_control/jobs/sample",
        { type: "kot", station_id: 2, station: "Bar", no: 103 });
      await doneReport(standin, bar2.id);
      const log = fs.readFileSync(
        path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log"), "utf8");
      assert.match(log, /^\d+ v0\.8\.0 KOT #101 Grill → sink ok$/m);
      assert.match(log, /^\d+ v0\.8\.0 KOT #102 Bar → stopped FAILED printer is stopped \(Out of paper\)$/m);
      assert.match(log, /^\d+ v0\.8\.0 KOT #103 Bar → stopped FAILED /m);
      // The body holds straight double quotes around the station name, which the recorded log
      // line does not escape: read the raw lines.
      const told = notifyLines().slice(noticesBefore);
      assert.equal(told.length, 1, told.join("\n"));
      assert.ok(told[0].includes(' "Kelvora" "\"Bar\"-এর কিচেন টিকিট প্রিন্ট হয়নি।') ||
        told[0].includes(' "Kelvora" ""Bar"-এর কিচেন টিকিট প্রিন্ট হয়নি।'), told[0]);

      // Closed to the tray, the kitchen goes on printing.
      const [main] = await findWindows("Kelvora", { visible: true });
      await closeWindow(main);
      await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0,
        { what: "the window to go to the tray" });
      before = sinkJobs();
      const late = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no: 104 });
      assert.ok(isTicket(await newSinkJob(before)));
      assert.equal((await doneReport(standin, late.id)).ok, true);
      assert.equal(d.proc.exitCode, null);
    } catch (e) {
      const logs = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
      const seen = (await standin.requests("")).map((r) => `${r.method} ${r.path}`).join("\n");
      e.message += `\nrequests:\n${seen}\nprint.log:\n` +
        (fs.existsSync(logs) ? fs.readFileSync(logs, "utf8") : "(none)") +
        `\napp output:\n${d?.log?.() ?? ""}`;
      throw e;
    } finally {
      await d?.stop();
      home.remove();
      await standin.stop();
    }
  });
