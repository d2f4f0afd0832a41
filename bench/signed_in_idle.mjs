// Idle cost of the application signed in with no new orders: CPU and wake-ups (context switches)
// of the whole process tree (UI, web and network processes) over IDLE seconds (default 300),
// while the pulse runs every 15 s against the stand-in service. Run through bench/signed_in_idle.sh.
import fs from "node:fs";
import os from "node:os";
import { Driven, makeHome, sleep, waitFor } from "../tests/e2e/lib/rig.mjs";
import { DEMO, StandIn, serviceBase } from "../tests/e2e/lib/standin.mjs";

const IDLE = Number(process.env.IDLE ?? 300);
const TICK = 100;  // USER_HZ on Linux

function tree(root) {
  const children = new Map();
  for (const p of fs.readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      if (!children.has(ppid)) children.set(ppid, []);
      children.get(ppid).push(Number(p));
    } catch {}
  }
  const out = [];
  const todo = [root];
  while (todo.length) {
    const p = todo.pop();
    out.push(p);
    todo.push(...(children.get(p) ?? []));
  }
  return out;
}

function sample(pids) {
  let ticks = 0;
  let switches = 0;
  for (const p of pids) {
    try {
      const stat = fs.readFileSync(`/proc/${p}/stat`, "utf8");
      const f = stat.slice(stat.lastIndexOf(")") + 2).split(" ");
      ticks += Number(f[11]) + Number(f[12]);
      for (const t of fs.readdirSync(`/proc/${p}/task`)) {
        const s = fs.readFileSync(`/proc/${p}/task/${t}/status`, "utf8");
        for (const m of s.matchAll(/^(?:non)?voluntary_ctxt_switches:\s+(\d+)$/gm)) switches += Number(m[1]);
      }
    } catch {}
  }
  return { ticks, switches };
}

const service = await StandIn.start();
const home = makeHome();
const d = await Driven.start(home);
try {
  await waitFor(async () => (await d.execute("return document.getElementById('app')?.dataset.screen")) === "login",
    { timeout: 20000, what: "the login screen" });
  for (const [css, text] of [["#em", DEMO.email], ["#pw", DEMO.password]]) await d.type(await d.find(css), text);
  await d.click(await d.find("#go"));
  await waitFor(async () => (await d.url()).startsWith(`${serviceBase}/admin`), { timeout: 20000, what: "admin" });
  await sleep(5000);
  // The application is the driver's child; the driver itself is left out.
  const app = tree(d.proc.pid).find((p) => {
    try { return fs.readFileSync(`/proc/${p}/cmdline`, "utf8").includes("kelvora-desktop"); } catch { return false; }
  });
  const pulsesBefore = (await service.requests("/desktop/api/pulse")).length;
  const a = sample(tree(app));
  const t0 = Date.now();
  await sleep(IDLE * 1000);
  const b = sample(tree(app));
  const secs = (Date.now() - t0) / 1000;
  const pulses = (await service.requests("/desktop/api/pulse")).length - pulsesBefore;
  console.log(`signed in, no new orders, ${secs.toFixed(0)} s, ${pulses} pulses:`);
  console.log(`  CPU of the process tree: ${((100 * (b.ticks - a.ticks)) / TICK / secs).toFixed(3)} %`);
  console.log(`  wake-ups (context switches) of the process tree: ${((b.switches - a.switches) / secs).toFixed(1)} /s`);
  console.log(`  cores: ${os.cpus().length}`);
} finally {
  await d.stop();
  await service.stop();
  home.remove();
}
