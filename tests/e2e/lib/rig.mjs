// The end-to-end rig: starts the real application (directly, or through WebKitWebDriver when a
// test needs to drive its pages), gives every start its own XDG folders and a default-browser
// stand-in that records the addresses it is asked to open, and reads the private desktop.
import { spawn, execFile } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";

const execFileP = promisify(execFile);

export const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../..");
export const binary = path.join(root, "build", "kelvora-desktop");
export const localOrigin = "kelvora://localhost";

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(fn, { timeout = 10000, interval = 50, what = "condition" } = {}) {
  const until = Date.now() + timeout;
  let last;
  for (;;) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > until) throw new Error(`timed out waiting for ${what} (last: ${last})`);
    await sleep(interval);
  }
}

export function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.unref();
    s.on("error", reject);
    s.listen(0, "127.0.0.1", () => {
      const { port } = s.address();
      s.close(() => resolve(port));
    });
  });
}

// A home of its own for one application start: XDG folders, and a default handler for web,
// mail and phone addresses that appends each address it gets to a file.
export function makeHome() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kv-home-"));
  const env = {
    XDG_CONFIG_HOME: path.join(dir, "config"),
    XDG_DATA_HOME: path.join(dir, "data"),
    XDG_CACHE_HOME: path.join(dir, "cache"),
    XDG_STATE_HOME: path.join(dir, "state"),
  };
  for (const d of Object.values(env)) fs.mkdirSync(d, { recursive: true });
  const opened = path.join(dir, "opened.txt");
  const handler = path.join(dir, "open-handler.sh");
  fs.writeFileSync(handler, `#!/bin/sh\nprintf '%s\\n' "$1" >> '${opened}'\n`, { mode: 0o755 });
  const apps = path.join(env.XDG_DATA_HOME, "applications");
  fs.mkdirSync(apps, { recursive: true });
  const types = ["x-scheme-handler/http", "x-scheme-handler/https", "x-scheme-handler/mailto",
    "x-scheme-handler/tel"];
  fs.writeFileSync(path.join(apps, "kv-open-capture.desktop"), [
    "[Desktop Entry]", "Type=Application", "Name=Open capture", `Exec=${handler} %u`,
    `MimeType=${types.join(";")};`, "NoDisplay=true", ""].join("\n"));
  fs.writeFileSync(path.join(env.XDG_CONFIG_HOME, "mimeapps.list"),
    ["[Default Applications]", ...types.map((t) => `${t}=kv-open-capture.desktop`), ""].join("\n"));
  return {
    dir,
    env,
    configDir: path.join(env.XDG_CONFIG_HOME, "app.kelvora.Desktop"),
    openedUrls() {
      return fs.existsSync(opened) ? fs.readFileSync(opened, "utf8").split("\n").filter(Boolean) : [];
    },
    remove() {
      removeTree(dir);
    },
  };
}

// WebKit's network process can still be writing its disk cache for a moment after the
// application has exited, so a folder may fill again while it is being emptied. Node's own retry
// only tries the emptied folder again, never what was written into it meanwhile, so the whole
// removal is repeated, for up to about 10 s.
export function removeTree(dir) {
  for (let attempt = 1; ; attempt++) {
    try {
      fs.rmSync(dir, { recursive: true, force: true });
      return;
    } catch (e) {
      if (!["ENOTEMPTY", "EBUSY"].includes(e.code) || attempt === 50) throw e;
      Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 200);
    }
  }
}

// Starts the application as a user would. `exited` settles with the exit code. `program` picks
// another copy of the program (a per-user install's, say).
export function startApp(home, args = [], extraEnv = {}, program = binary) {
  const proc = spawn(program, args, {
    env: { ...process.env, ...home.env, ...extraEnv },
    stdio: ["ignore", "pipe", "pipe"],
  });
  let output = "";
  proc.stdout.on("data", (d) => (output += d));
  proc.stderr.on("data", (d) => (output += d));
  const exited = new Promise((resolve) => proc.on("exit", (code, signal) => resolve(code ?? signal)));
  return {
    proc,
    exited,
    output: () => output,
    async stop() {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGTERM");
        await Promise.race([exited, sleep(3000)]);
        if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGKILL");
      }
      await exited;
    },
  };
}

// ---- the X desktop ----------------------------------------------------------------------------

async function run(cmd, args) {
  try {
    const { stdout } = await execFileP(cmd, args, { timeout: 10000 });
    return stdout;
  } catch (e) {
    return e.stdout ?? "";
  }
}

// Top-level windows whose title is exactly `title`, optionally only the mapped ones.
export async function findWindows(title, { visible = false, pid } = {}) {
  // xdotool matches any one condition unless told otherwise: with a process given, a window of
  // that title from another process (the first instance's, on its way out) would count too.
  const args = ["search", "--all"];
  if (visible) args.push("--onlyvisible");
  if (pid) args.push("--pid", String(pid));
  args.push("--name", `^${title.replace(/[()]/g, "\\$&")}$`);
  const out = await run("xdotool", args);
  return out.split("\n").filter(Boolean);
}

export async function windowGeometry(id) {
  const out = await run("xdotool", ["getwindowgeometry", "--shell", id]);
  const g = Object.fromEntries(out.split("\n").filter(Boolean).map((l) => l.split("=")));
  return { width: Number(g.WIDTH), height: Number(g.HEIGHT), x: Number(g.X), y: Number(g.Y) };
}

export async function activeWindow() {
  return (await run("xdotool", ["getactivewindow"])).trim();
}

export async function xprop(id, prop) {
  return run("xprop", ["-id", id, prop]);
}

// Asks the window manager to close the window, as the title bar's close button does.
export async function closeWindow(id) {
  await run("wmctrl", ["-i", "-c", id]);
}

export async function minimizeWindow(id) {
  await run("xdotool", ["windowminimize", id]);
}

export async function activateWindow(id) {
  await run("wmctrl", ["-i", "-a", id]);
}

// ---- notifications ------------------------------------------------------------------------------

// Notifications received by the private notification server, as {app, title, body}.
export function notifications() {
  const log = process.env.KV_NOTIFY_LOG;
  if (!log || !fs.existsSync(log)) return [];
  const out = [];
  for (const line of fs.readFileSync(log, "utf8").split("\n")) {
    // <time> Notify "app" <replaces> "icon" "title" "body" [actions] {hints} <timeout>
    const m = line.match(/^\S+ Notify "((?:[^"\\]|\\.)*)" \d+ "(?:[^"\\]|\\.)*" "((?:[^"\\]|\\.)*)" "((?:[^"\\]|\\.)*)"/);
    if (m) out.push({ app: m[1], title: m[2], body: m[3] });
  }
  return out;
}

// ---- WebDriver --------------------------------------------------------------------------------

// One WebKitWebDriver with one session that starts the application in automation mode and drives
// its main view. Stopping it ends the application too.
export class Driven {
  // `capabilities` are added to the session's (unhandledPromptBehavior, say).
  static async start(home, { args = [], extraEnv = {}, capabilities = {} } = {}) {
    const port = await freePort();
    const driver = spawn("WebKitWebDriver", [`--port=${port}`], {
      env: { ...process.env, ...home.env, ...extraEnv },
      stdio: ["ignore", "pipe", "pipe"],
      detached: true,
    });
    let log = "";
    driver.stdout.on("data", (d) => (log += d));
    driver.stderr.on("data", (d) => (log += d));
    const d = new Driven(driver, `http://127.0.0.1:${port}`, () => log);
    try {
      await waitFor(async () => (await fetch(`${d.base}/status`)).ok, { what: "WebDriver" });
      const caps = {
        capabilities: {
          alwaysMatch: {
            browserName: "Kelvora",
            pageLoadStrategy: "none",
            "webkitgtk:browserOptions": { binary, args: ["--automation", ...args] },
            ...capabilities,
          },
        },
      };
      const r = await d.request("POST", "/session", caps, 20000);
      d.sessionId = r.sessionId;
    } catch (e) {
      d.kill();
      throw new Error(`could not start a WebDriver session: ${e.message}\n${log}`);
    }
    return d;
  }

  constructor(proc, base, log) {
    this.proc = proc;
    this.base = base;
    this.log = log;
    this.sessionId = null;
  }

  async request(method, url, body, timeout = 15000) {
    const res = await fetch(this.base + url, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeout),
    });
    const json = await res.json();
    if (!res.ok) {
      const v = json.value || {};
      throw new Error(`${method} ${url}: ${v.error} ${v.message}`);
    }
    return json.value;
  }

  s(p) {
    return `/session/${this.sessionId}${p}`;
  }

  execute(script, ...args) {
    return this.request("POST", this.s("/execute/sync"), { script, args });
  }

  // `script` receives its arguments and, last, the callback to call with the result.
  executeAsync(script, ...args) {
    return this.request("POST", this.s("/execute/async"), { script, args }, 30000);
  }

  url() {
    return this.request("GET", this.s("/url"));
  }

  // The message of the dialog the view shows now (alert, confirm, prompt), null when none.
  async dialogText() {
    try {
      return await this.request("GET", this.s("/alert/text"));
    } catch (e) {
      if (/no such alert/.test(e.message)) return null;
      throw e;
    }
  }

  // Answers the dialog shown now as a user would: types `text` into a prompt, if given, then OK.
  async acceptDialog(text) {
    if (text !== undefined) await this.request("POST", this.s("/alert/text"), { text });
    return this.request("POST", this.s("/alert/accept"), {});
  }


  // Later commands act inside the iframe element `el` of the current document, as a user's
  // pointer would, until `parentFrame`.
  frame(el) {
    return this.request("POST", this.s("/frame"), { id: { "element-6066-11e4-a52e-4f735466cecf": el } });
  }

  parentFrame() {
    return this.request("POST", this.s("/frame/parent"), {});
  }

  navigate(url) {
    return this.request("POST", this.s("/url"), { url });
  }

  title() {
    return this.request("GET", this.s("/title"));
  }

  async find(css) {
    const r = await this.request("POST", this.s("/element"), { using: "css selector", value: css });
    return Object.values(r)[0];
  }

  click(el) {
    return this.request("POST", this.s(`/element/${el}/click`), {});
  }

  type(el, text) {
    return this.request("POST", this.s(`/element/${el}/value`), { text });
  }

  async text(el) {
    return this.request("GET", this.s(`/element/${el}/text`));
  }

  async screenshot(file) {
    const b64 = await this.request("GET", this.s("/screenshot"));
    fs.writeFileSync(file, Buffer.from(b64, "base64"));
  }

  // Waits until the main view shows a document whose address starts with `prefix` and has
  // finished loading. The page itself is asked: the driver's own idea of the address runs ahead
  // of the document that is really there.
  async waitForPage(prefix, timeout = 15000) {
    await waitFor(async () => this.execute(
      "return location.href.startsWith(arguments[0]) && document.readyState === 'complete'", prefix),
    { timeout, what: `page ${prefix}` });
  }

  kill() {
    try {
      process.kill(-this.proc.pid, "SIGKILL");
    } catch {}
  }

  async stop() {
    if (this.sessionId) {
      try {
        await this.request("DELETE", this.s(""), undefined, 5000);
      } catch {}
    }
    this.kill();
  }
}

// ---- a second, private session bus ------------------------------------------------------------

// Starts a session bus of its own (for a test that needs a different notification server) and
// returns {address, stop()}.
export async function startPrivateBus() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "kv-bus-"));
  fs.mkdirSync(path.join(dir, "services"));
  fs.writeFileSync(path.join(dir, "bus.conf"), `<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=${dir}</listen>
  <auth>EXTERNAL</auth>
  <servicedir>${dir}/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
`);
  const proc = spawn("dbus-daemon", [`--config-file=${dir}/bus.conf`, "--nofork", "--print-address=1"],
    { stdio: ["ignore", "pipe", "ignore"] });
  let out = "";
  proc.stdout.on("data", (d) => (out += d));
  const address = await waitFor(() => out.includes("\n") && out.split("\n")[0], { what: "a bus" });
  return {
    address,
    dir,
    stop() {
      proc.kill();
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

// A desktop link token as the service hands them out: 48 ASCII letters and digits.
export const linkToken = "Lk0" + "a1B2c3".repeat(7) + "xyz";  // 48 ASCII letters and digits
