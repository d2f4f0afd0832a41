// What the kitchen's end-to-end tests share: the shape of a raw ticket, the application's logs,
// its station map, a signed-in start and its process.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { Driven } from "../e2e/lib/rig.mjs";
import { signIn } from "../e2e/lib/signin.mjs";

// The ESC/POS raster stream of the ticket page: initialise, GS v 0 bands, feed, cut.
export function isTicket(bytes) {
  const tail = [0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00];
  if (bytes.length < 17 || bytes[0] !== 0x1b || bytes[1] !== 0x40) return false;
  if (!tail.every((b, i) => bytes[bytes.length - 7 + i] === b)) return false;
  let at = 2;
  while (at < bytes.length - 7) {
    if (bytes[at] !== 0x1d || bytes[at + 1] !== 0x76 || bytes[at + 2] !== 0x30) return false;
    const w = bytes[at + 4] | (bytes[at + 5] << 8);
    const h = bytes[at + 6] | (bytes[at + 7] << 8);
    if (w !== 72) return false;  // 80 mm paper: 576 dots
    at += 8 + w * h;
  }
  return at === bytes.length - 7;
}

export const logsOf = (home) => path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs");

export const printLog = (home) => {
  const file = path.join(logsOf(home), "print.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8") : "";
};

export function mapStations(home, stations, raw) {
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "printer.json"),
    JSON.stringify({ receipt: null, shop: 1001, stations, raw }));
}

export async function signedIn(home) {
  const d = await Driven.start(home);
  await signIn(d);
  return d;
}

// The application's own process: the child of the WebDriver that started it.
export function appPid(d) {
  const out = execFileSync("pgrep", ["-P", String(d.proc.pid)], { encoding: "utf8" }).trim();
  const pid = Number(out.split("\n")[0]);
  assert.ok(pid > 0, `no application under the driver (${out})`);
  return pid;
}
