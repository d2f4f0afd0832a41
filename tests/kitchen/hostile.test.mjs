// The kitchen against a hostile or broken world, in the real application on the private desktop
// and CUPS of tests/kitchen/run.sh: a poll answer nested 100,000 deep, a done endpoint that
// hangs, and the application killed (kill -9) while a ticket is at the spooler.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeHome, sleep, waitFor } from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { isTicket, logsOf, printLog, mapStations, signedIn, appPid } from "./kitchen_lib.mjs";

const sinkDir = process.env.KV_CUPS_SINK_DIR;
const slowDir = process.env.KV_CUPS_DIR && path.join(process.env.KV_CUPS_DIR, "sink-slow");

const binFiles = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith(".bin")).sort();

const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};

async function failWith(e, standin, home, d) {
  const seen = (await standin.requests("").catch(() => [])).map((r) => `${r.method} ${r.path}`);
  e.message += `\nrequests:\n${seen.slice(-40).join("\n")}\nprint.log:\n${printLog(home) || "(none)"}` +
    `\napp output:\n${d?.log?.() ?? ""}`;
  return e;
}

test("one job nested 100,000 deep costs that job only, and a hanging done report holds no ticket back",
  { timeout: 300000 }, async () => {
    assert.ok(sinkDir, "run through tests/kitchen/run.sh");
    const standin = await StandIn.start();
    const home = makeHome();
    let d;
    try {
      mapStations(home, { 1: "sink" }, ["sink"]);
      d = await signedIn(home);
      const pid = appPid(d);

      // The next poll is answered with a job nested 100,000 levels deep (about 200 KB).
      const deep = "[".repeat(100000) + "]".repeat(100000);
      await standin.control("POST", "/_control/fault", {
        path: "/desktop/api/prints", mode: "answer", times: 1,
        body: `{"shop":"Demo","jobs":[{"id":7001,"claim":"c","station_id":1,"station":"Grill","no":${deep}}]}`,
      });
      const [report] = await waitFor(async () => {
        const r = await standin.requests("/desktop/api/prints/7001/done");
        return r.length ? r : null;
      }, { timeout: 60000, interval: 250, what: "the deep job's done report" });
      assert.deepEqual(JSON.parse(report.body),
        { claim: "c", error: "the print job cannot be read: it is nested too deeply", ok: false });
      assert.ok(alive(pid), "the application died of the answer");

      // Three tickets; the first one's done report hangs (the service answers it never).
      const { jobs } = await standin.control("GET", "/_control/shop");
      const next = Math.max(0, ...jobs.map((j) => j.id)) + 1;
      const hanging = `/desktop/api/prints/${next}/done`;
      await standin.control("POST", "/_control/fault", { path: hanging, mode: "stall" });
      const before = binFiles(sinkDir);
      const made = [];
      for (const no of [201, 202, 203]) {
        made.push(await standin.control("POST", "/_control/jobs/sample", { type: "kot", no }));
      }
      assert.equal(made[0].id, next);
      const tickets = await waitFor(() => {
        const fresh = binFiles(sinkDir).filter((f) => !before.includes(f));
        return fresh.length >= 3 ? fresh : null;
      }, { timeout: 60000, interval: 100, what: "three tickets at the printer" });
      for (const f of tickets) assert.ok(isTicket(fs.readFileSync(path.join(sinkDir, f))));
      // All three printed while the first report still hung: none reached the service's books.
      assert.ok((await standin.requests(hanging)).length >= 1, "the first report is on its way");
      const { done } = await standin.control("GET", "/_control/done");
      assert.deepEqual(done.filter((r) => made.some((m) => m.id === r.id)), []);
      // Then the others go, in order, once the hung one reached its deadline.
      await waitFor(async () => {
        const { done: now } = await standin.control("GET", "/_control/done");
        return made.slice(1).every((m) => now.some((r) => r.id === m.id && r.ok));
      }, { timeout: 90000, interval: 500, what: "the other two reports" });
      // The hung one is sent again later (the service never took it): the first of each counts.
      const order = [...new Set((await standin.requests("")).map((r) => r.path)
        .filter((p) => made.some((m) => p === `/desktop/api/prints/${m.id}/done`)))];
      assert.deepEqual(order, made.map((m) => `/desktop/api/prints/${m.id}/done`));
      assert.ok(alive(pid));
    } catch (e) {
      throw await failWith(e, standin, home, d);
    } finally {
      await d?.stop();
      home.remove();
      await standin.stop();
    }
  });

test("killed (kill -9) while a ticket is at the spooler: after the restart it is reported printed, never printed twice",
  { timeout: 300000 }, async () => {
    assert.ok(slowDir, "run through tests/kitchen/run.sh");
    const standin = await StandIn.start();
    const home = makeHome();
    let d;
    try {
      // "slow" takes its connection at once and reads it only after 4 s: the job stays at the
      // spooler that long.
      mapStations(home, { 1: "slow" }, ["slow"]);
      d = await signedIn(home);
      const before = binFiles(slowDir);
      const job = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no: 301 });
      const journal = path.join(logsOf(home), "kot-journal.json");
      const entry = await waitFor(() => {
        if (!fs.existsSync(journal)) return null;
        try {
          const { tickets } = JSON.parse(fs.readFileSync(journal, "utf8"));
          return tickets.find((t) => t.id === job.id && t.spooled.length === 1);
        } catch {
          return null;
        }
      }, { timeout: 60000, interval: 20, what: "the ticket in the journal with its spooler job" });
      process.kill(appPid(d), "SIGKILL");
      await d.stop();
      d = null;

      // CUPS finishes the ticket without the application; the service, never told, hands the
      // job out again with a new claim, as it does for an abandoned claim.
      await waitFor(() => binFiles(slowDir).length > before.length,
        { timeout: 30000, interval: 100, what: "the ticket at the printer" });
      await standin.control("POST", "/_control/jobs/release", { id: job.id });

      d = await signedIn(home);
      await waitFor(async () => {
        const { done } = await standin.control("GET", "/_control/done");
        return done.some((r) => r.id === job.id);
      }, { timeout: 60000, interval: 250, what: "the job's done report" });
      const { done } = await standin.control("GET", "/_control/done");
      const reported = done.filter((r) => r.id === job.id);
      assert.equal(reported.length, 1);
      assert.equal(reported[0].ok, true);
      // Both claims were answered "printed": the earlier run's and the service's new one.
      const claims = (await standin.requests(`/desktop/api/prints/${job.id}/done`))
        .map((r) => JSON.parse(r.body));
      assert.ok(claims.some((c) => c.claim === entry.claim && c.ok === true), JSON.stringify(claims));
      assert.match(printLog(home), /KOT #301 Grill → slow ok \(after a restart\)$/m);
      // Time for a second copy to come out, had it been printed again.
      await sleep(8000);
      assert.equal(binFiles(slowDir).length, before.length + 1);
      assert.equal(fs.existsSync(journal), false);
    } catch (e) {
      throw await failWith(e, standin, home, d);
    } finally {
      await d?.stop();
      home.remove();
      await standin.stop();
    }
  });
