// Runs the stand-in service (build/kv-standin) on the port the test build talks to, and speaks
// its control API.
import { spawn } from "node:child_process";
import crypto from "node:crypto";
import fs from "node:fs";
import https from "node:https";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { root, sleep, waitFor } from "./rig.mjs";

// The port the test build was configured with (scripts/build.sh).
function configuredPort() {
  try {
    const cache = fs.readFileSync(path.join(root, "build", "CMakeCache.txt"), "utf8");
    const m = /^KV_SERVICE_PORT:STRING=(\d+)$/m.exec(cache);
    if (m) return Number(m[1]);
  } catch {}
  return 18443;
}

export const SERVICE_PORT = configuredPort();
export const serviceBase = `https://localhost:${SERVICE_PORT}`;
const certDir = path.join(root, "build", "standin");
const ca = () => fs.readFileSync(path.join(certDir, "ca.pem"));

export const DEMO = { email: "demo@kelvora.test", password: "kelvora-demo" };
export const NO_SITE = { email: "new@kelvora.test", password: "kelvora-new" };

function portTaken(port) {
  return new Promise((resolve) => {
    const s = net.connect({ host: "127.0.0.1", port });
    s.once("connect", () => { s.destroy(); resolve(true); });
    s.once("error", () => resolve(false));
  });
}

// Waits until nothing listens on the service port: one stand-in at a time on this machine.
export async function waitForFreePort(timeout = 120000) {
  await waitFor(async () => !(await portTaken(SERVICE_PORT)),
    { timeout, interval: 500, what: `port ${SERVICE_PORT} to be free` });
}

// Makes the stand-in answer `p` with `body` (a page, a script, a slow or odd answer) until told
// otherwise.
export function serve(service, p, body, { status = 200, type = "text/html", headers, delay } = {}) {
  return service.control("POST", "/_control/fault", {
    path: p, mode: "answer", status, content_type: type, body,
    ...(headers ? { headers } : {}), ...(delay ? { delay_ms: delay } : {}),
  });
}

export class StandIn {
  // `downloads`: a folder whose files it serves under /downloads/desktop/ (update manifest and
  // packages).
  static async start({ downloads } = {}) {
    await waitForFreePort();
    const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kv-standin-"));
    const secret = crypto.randomBytes(24).toString("hex");
    const secretFile = path.join(dir, "secret");
    fs.writeFileSync(secretFile, secret, { mode: 0o600 });
    const proc = spawn(path.join(root, "build", "kv-standin"), [
      "--port", String(SERVICE_PORT), "--cert", path.join(certDir, "server.pem"),
      "--key", path.join(certDir, "server.key"), "--secret-file", secretFile,
      ...(downloads ? ["--downloads", downloads] : []),
    ], { stdio: ["ignore", "pipe", "pipe"] });
    let log = "";
    proc.stdout.on("data", (d) => (log += d));
    proc.stderr.on("data", (d) => (log += d));
    const exited = new Promise((resolve) => proc.on("exit", resolve));
    const s = new StandIn(proc, exited, secret, dir, () => log);
    try {
      await waitFor(() => log.includes("listening on"), { timeout: 10000, what: "the stand-in service" });
    } catch (e) {
      await s.stop();
      throw new Error(`${e.message}\n${log}`);
    }
    return s;
  }

  constructor(proc, exited, secret, dir, log) {
    Object.assign(this, { proc, exited, secret, dir, log });
  }

  // One request to the control API; resolves with the parsed JSON answer.
  control(method, p, body) {
    return new Promise((resolve, reject) => {
      const data = body === undefined ? undefined : JSON.stringify(body);
      const req = https.request(`${serviceBase}${p}`, {
        method, ca: ca(), timeout: 10000,
        headers: { "X-Control-Secret": this.secret, ...(data ? { "content-type": "application/json" } : {}) },
      }, (res) => {
        let text = "";
        res.on("data", (d) => (text += d));
        res.on("end", () => {
          if (res.statusCode !== 200) reject(new Error(`${method} ${p}: ${res.statusCode} ${text}`));
          else resolve(JSON.parse(text));
        });
      });
      req.on("timeout", () => req.destroy(new Error("control request timed out")));
      req.on("error", reject);
      req.end(data);
    });
  }

  async requests(p) {
    return (await this.control("GET", `/_control/requests?path=${encodeURIComponent(p)}`)).requests;
  }

  async stop() {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      this.proc.kill("SIGTERM");
      await Promise.race([this.exited, sleep(5000)]);
      if (this.proc.exitCode === null && this.proc.signalCode === null) this.proc.kill("SIGKILL");
    }
    await this.exited;
    fs.rmSync(this.dir, { recursive: true, force: true });
  }
}
