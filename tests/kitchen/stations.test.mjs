// One station's dead printer holds no other station back, in the real application on the
// private desktop and CUPS of tests/kitchen/run.sh: the Bar prints on "noread" (a printer that
// takes the connection and never reads), the Grill on "sink". The Bar's ticket stays at the
// spooler; the Grill's ticket of the same answer, and those of later answers, come out and are
// reported while it does, and the Bar is not asked for more meanwhile.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { Driven, makeHome, waitFor } from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { signIn } from "../e2e/lib/signin.mjs";
import { isTicket, logsOf, printLog } from "./kitchen_lib.mjs";

const sinkDir = process.env.KV_CUPS_SINK_DIR;

const binFiles = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith(".bin")).sort();

// The tickets the application has at the spooler now, by job id (its journal).
function atSpooler(home) {
  const file = path.join(logsOf(home), "kot-journal.json");
  try {
    return JSON.parse(fs.readFileSync(file, "utf8")).tickets ?? [];
  } catch {
    return [];
  }
}

async function reports(standin) {
  return (await standin.control("GET", "/_control/done")).done;
}

// A Grill ticket made now must come out at the sink and be reported printed.
async function grillTicket(standin, no) {
  const before = binFiles(sinkDir);
  const job = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no });
  const file = await waitFor(() => binFiles(sinkDir).find((f) => !before.includes(f)),
    { timeout: 60000, interval: 100, what: `Grill ticket #${no} at the printer` });
  assert.ok(isTicket(fs.readFileSync(path.join(sinkDir, file))), `#${no} is no ESC/POS ticket`);
  const report = await waitFor(async () => (await reports(standin)).find((r) => r.id === job.id),
    { timeout: 60000, interval: 250, what: `the report of Grill ticket #${no}` });
  assert.equal(report.ok, true, JSON.stringify(report));
  return job;
}

test("a printer that never reads holds back no other station's tickets", { timeout: 300000 },
  async () => {
    assert.ok(sinkDir, "run through tests/kitchen/run.sh");
    const standin = await StandIn.start();
    const home = makeHome();
    let d;
    try {
      fs.mkdirSync(home.configDir, { recursive: true });
      fs.writeFileSync(path.join(home.configDir, "printer.json"), JSON.stringify({
        receipt: null, shop: 1001, stations: { 1: "sink", 2: "noread" }, raw: ["sink", "noread"],
      }));
      // Waiting before the first poll, so that one answer hands out both, the Bar's first.
      const bar = await standin.control("POST", "/_control/jobs/sample",
        { type: "kot", station_id: 2, station: "Bar", no: 401 });
      const before = binFiles(sinkDir);
      const grill = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no: 402 });
      d = await Driven.start(home);
      await signIn(d);

      // The Bar's ticket reaches the spooler of the printer that never reads it.
      await waitFor(() => atSpooler(home).some((t) => t.id === bar.id && t.spooled.length === 1),
        { timeout: 60000, interval: 50, what: "the Bar's ticket at the spooler" });
      // The Grill's ticket of the same answer comes out and is reported, the Bar's still stuck.
      const file = await waitFor(() => binFiles(sinkDir).find((f) => !before.includes(f)),
        { timeout: 60000, interval: 100, what: "the Grill's ticket at the printer" });
      assert.ok(isTicket(fs.readFileSync(path.join(sinkDir, file))));
      const first = await waitFor(async () => (await reports(standin)).find((r) => r.id === grill.id),
        { timeout: 60000, interval: 250, what: "the Grill ticket's report" });
      assert.equal(first.ok, true);
      assert.equal((await reports(standin)).find((r) => r.id === bar.id), undefined,
        "the Grill's ticket came only after the Bar's was given up");
      const [poll] = await standin.requests("/desktop/api/prints");
      assert.deepEqual(JSON.parse(poll.body).stations, [1, 2]);

      // Later answers: the Grill prints on; the Bar, stuck, is not asked for more, and its next
      // ticket waits at the service.
      const bar2 = await standin.control("POST", "/_control/jobs/sample",
        { type: "kot", station_id: 2, station: "Bar", no: 403 });
      await grillTicket(standin, 404);
      await grillTicket(standin, 405);
      const polls = await standin.requests("/desktop/api/prints");
      assert.deepEqual(JSON.parse(polls.at(-1).body).stations, [1]);
      const { jobs } = await standin.control("GET", "/_control/shop");
      assert.equal(jobs.find((j) => j.id === bar2.id)._state, undefined,
        "the stuck Bar was handed another ticket");
      assert.equal((await reports(standin)).find((r) => r.id === bar.id), undefined);
      assert.ok(atSpooler(home).some((t) => t.id === bar.id), "the Bar's ticket left the spooler");
      const log = printLog(home);
      for (const no of [402, 404, 405]) {
        assert.match(log, new RegExp(`^\\d+ v0\\.8\\.0 KOT #${no} Grill → sink ok$`, "m"));
      }
      assert.doesNotMatch(log, /#40[13] Bar/);
    } catch (e) {
      const seen = (await standin.requests("").catch(() => [])).map((r) => `${r.method} ${r.path}`);
      e.message += `\nrequests:\n${seen.slice(-40).join("\n")}\nprint.log:\n` +
        `${printLog(home) || "(none)"}\napp output:\n${d?.log?.() ?? ""}`;
      throw e;
    } finally {
      await d?.stop();
      home.remove();
      await standin.stop();
    }
  });
