// A ticket's spooler job is known by what makes it ours, in the real application on the private
// desktop and CUPS of tests/kitchen/run.sh: the application is killed (kill -9) while a ticket
// waits at the spooler, the scheduler loses its state as in a power cut (it comes back having
// forgotten every job, its next number the ticket's), and another program's job takes the
// ticket's number. After the restart the ticket is not reported printed, and the other program's
// job is left as it was.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { makeHome, root, sleep, waitFor } from "../e2e/lib/rig.mjs";
import { StandIn } from "../e2e/lib/standin.mjs";
import { logsOf, printLog, mapStations, signedIn, appPid } from "./kitchen_lib.mjs";

const cupsDir = process.env.KV_CUPS_DIR;

// The scheduler stops, loses every job it knew, and comes back saying its next job is `next`.
function powerCut(next) {
  execFileSync("bash", ["-c",
    `source "${root}/tests/cups/cupsd.sh" && kv_cups_restart_forgetting "${cupsDir}" ${next}`],
  { stdio: "inherit" });
}

// Another program prints: a job named "invoice" on `queue`; returns its number.
function otherProgramPrints(queue) {
  const out = execFileSync("lp", ["-d", queue, "-t", "invoice", "-o", "raw"],
    { input: "invoice 1001\n", encoding: "utf8" });
  const m = new RegExp(`request id is ${queue}-(\\d+)`).exec(out);
  assert.ok(m, out);
  return Number(m[1]);
}

// The jobs of `queue` that are in `which` state ("completed" or "not-completed"), by number.
function jobsOf(queue, which) {
  const out = execFileSync("lpstat", ["-W", which, "-o", queue], { encoding: "utf8" });
  return [...out.matchAll(new RegExp(`^${queue}-(\\d+)\\s`, "gm"))].map((m) => Number(m[1]));
}

async function failWith(e, standin, home, d) {
  const seen = (await standin.requests("").catch(() => [])).map((r) => `${r.method} ${r.path}`);
  e.message += `\nrequests:\n${seen.slice(-40).join("\n")}\nprint.log:\n${printLog(home) || "(none)"}` +
    `\napp output:\n${d?.log?.() ?? ""}`;
  return e;
}

const cases = [
  { what: "an invoice that printed on another queue", queue: "sink", state: "completed" },
  { what: "a job another program holds on another queue", queue: "held", state: "not-completed" },
];

for (const c of cases) {
  test(`killed while a ticket waits, the scheduler's number handed to ${c.what}: the ticket is not reported printed, the other job is not touched`,
    { timeout: 300000 }, async () => {
      assert.ok(cupsDir, "run through tests/kitchen/run.sh");
      const standin = await StandIn.start();
      const home = makeHome();
      let d;
      let other = 0;
      try {
        // "deaf" is a socket queue whose printer never answers: the ticket waits at the spooler.
        mapStations(home, { 1: "deaf" }, ["deaf"]);
        d = await signedIn(home);
        const job = await standin.control("POST", "/_control/jobs/sample", { type: "kot", no: 401 });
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
        const spooled = entry.spooled[0];
        const number = typeof spooled === "number" ? spooled : spooled.id;
        assert.ok(number > 0, JSON.stringify(entry));
        await sleep(500);  // the ticket's bytes are at the spooler
        process.kill(appPid(d), "SIGKILL");
        await d.stop();
        d = null;

        powerCut(number);
        other = otherProgramPrints(c.queue);
        assert.equal(other, number, "the scheduler did not hand the ticket's number out again");
        await waitFor(() => jobsOf(c.queue, c.state).includes(other),
          { timeout: 30000, interval: 100, what: `the other program's job ${c.state}` });

        d = await signedIn(home);
        const report = await waitFor(async () => {
          const { done } = await standin.control("GET", "/_control/done");
          return done.find((r) => r.id === job.id) ?? null;
        }, { timeout: 90000, interval: 250, what: "the ticket's done report" });
        assert.equal(report.ok, false, JSON.stringify(report));
        const claims = (await standin.requests(`/desktop/api/prints/${job.id}/done`))
          .map((r) => JSON.parse(r.body));
        assert.ok(claims.length >= 1);
        for (const claim of claims) {
          assert.equal(claim.ok, false, JSON.stringify(claims));
          assert.match(claim.error, /^the print service no longer has the ticket/, JSON.stringify(claims));
        }
        assert.doesNotMatch(printLog(home), /KOT #401 .* ok \(after a restart\)/);
        // The other job stays as it was after the ticket was settled.
        await sleep(2000);
        assert.ok(jobsOf(c.queue, c.state).includes(other),
          `the other program's job is no longer ${c.state}`);
      } catch (e) {
        throw await failWith(e, standin, home, d);
      } finally {
        await d?.stop();
        home.remove();
        await standin.stop();
        if (other && c.state !== "completed") {
          try {
            execFileSync("cancel", [`${c.queue}-${other}`]);
          } catch {}
        }
      }
    });
}
