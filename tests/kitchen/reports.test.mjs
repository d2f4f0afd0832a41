// Done reports the service does not take, in the real application on the private desktop and CUPS
// of tests/kitchen/run.sh: the stand-in answers 401 and 500 to them, hands the jobs out again,
// the application is killed (kill -9) and started again, and every job still comes out of the
// printer exactly once.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import path from "node:path";
import { makeHome, sleep, waitFor } from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { isTicket, logsOf, printLog, mapStations, signedIn, appPid } from "./kitchen_lib.mjs";

const sinkDir = process.env.KV_CUPS_SINK_DIR;

const binFiles = (dir) => fs.readdirSync(dir).filter((f) => f.endsWith(".bin")).sort();

const donePath = (id) => `/desktop/api/prints/${id}/done`;

test("reports answered 401 and 500, the jobs handed out again, kill -9 and a restart: one ticket per job",
  { timeout: 420000 }, async () => {
    assert.ok(sinkDir, "run through tests/kitchen/run.sh");
    const standin = await StandIn.start();
    const home = makeHome();
    let d;
    const claimsOf = async (id) =>
      (await standin.requests(donePath(id))).map((r) => JSON.parse(r.body).claim);
    const release = async (jobs) => {
      for (const j of jobs) await standin.control("POST", "/_control/jobs/release", { id: j.id });
    };
    // Each job's report has gone out for a hand-out it had not gone out for before.
    const reportedAnew = async (jobs, seen) => waitFor(async () => {
      for (const j of jobs) {
        const claims = await claimsOf(j.id);
        if (!claims.some((c) => !seen.get(j.id).includes(c))) return null;
      }
      return true;
    }, { timeout: 90000, interval: 250, what: "reports for the new hand-outs" });
    const snapshot = async (jobs) => {
      const seen = new Map();
      for (const j of jobs) seen.set(j.id, await claimsOf(j.id));
      return seen;
    };
    try {
      mapStations(home, { 1: "sink" }, ["sink"]);
      d = await signedIn(home);
      const before = binFiles(sinkDir);
      const fresh = () => binFiles(sinkDir).filter((f) => !before.includes(f));

      // The first two jobs' reports are answered 401 (signed out), the other two's 500.
      const { jobs: existing } = await standin.control("GET", "/_control/shop");
      const next = Math.max(0, ...existing.map((j) => j.id)) + 1;
      for (let i = 0; i < 4; ++i) {
        await standin.control("POST", "/_control/fault", i < 2
          ? { path: donePath(next + i), mode: "answer", status: 401, body: '{"error":"unauthorized"}' }
          : { path: donePath(next + i), mode: "html500" });
      }
      const jobs = [];
      for (const no of [401, 402, 403, 404]) {
        jobs.push(await standin.control("POST", "/_control/jobs/sample", { type: "kot", no }));
      }
      assert.equal(jobs[0].id, next);
      await waitFor(() => fresh().length >= 4 || null,
        { timeout: 60000, interval: 100, what: "four tickets at the printer" });
      for (const f of fresh()) assert.ok(isTicket(fs.readFileSync(path.join(sinkDir, f))));
      let seen = new Map(jobs.map((j) => [j.id, []]));
      await reportedAnew(jobs, seen);

      // The service, never told, hands every job out again; this run reports, never reprints.
      seen = await snapshot(jobs);
      await release(jobs);
      await reportedAnew(jobs, seen);
      assert.equal(fresh().length, 4);

      // The run is killed; what it printed and could not report is on disk with its outcome.
      // (Checked at the end: the tickets at the printer are what counts first.)
      const journal = path.join(logsOf(home), "kot-journal.json");
      const kept = fs.existsSync(journal) ? fs.readFileSync(journal, "utf8") : "(no journal)";
      process.kill(appPid(d), "SIGKILL");
      await d.stop();
      d = null;

      // Handed out anew after the crash, while the reports still fail; then the service takes
      // them again.
      seen = await snapshot(jobs);
      await release(jobs);
      d = await signedIn(home);
      await reportedAnew(jobs, seen);
      await standin.control("DELETE", "/_control/fault");
      seen = await snapshot(jobs);
      await release(jobs);
      await waitFor(async () => {
        const { done } = await standin.control("GET", "/_control/done");
        return jobs.every((j) => done.some((r) => r.id === j.id && r.ok)) || null;
      }, { timeout: 120000, interval: 500, what: "every job reported printed" });
      await waitFor(() => !fs.existsSync(journal) || null,
        { timeout: 120000, interval: 500, what: "the journal emptied" });

      // Time for any second ticket to come out, had one been printed again.
      await sleep(8000);
      assert.equal(fresh().length, 4, "a job printed twice");
      const { done } = await standin.control("GET", "/_control/done");
      for (const j of jobs) assert.equal(done.filter((r) => r.id === j.id).length, 1);
      assert.doesNotMatch(printLog(home), /KOT #40[1-4] Grill → sink ok \(after a restart\)/);
      const { tickets } = JSON.parse(kept);
      for (const j of jobs) {
        assert.ok(tickets.some((t) => t.id === j.id && t.outcome?.ok === true),
          `job ${j.id} was not kept before the restart: ${kept}`);
      }
    } catch (e) {
      const seenReq = (await standin.requests("").catch(() => [])).map((r) => `${r.method} ${r.path} ${r.body ?? ""}`);
      e.message += `\nrequests:\n${seenReq.slice(-60).join("\n")}\nprint.log:\n${printLog(home) || "(none)"}` +
        `\napp output:\n${d?.log?.() ?? ""}`;
      throw e;
    } finally {
      await d?.stop();
      home.remove();
      await standin.stop();
    }
  });
