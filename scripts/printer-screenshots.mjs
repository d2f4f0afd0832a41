// Pictures of the Printers window from the real application, in Bengali and English, light and
// dark: signed in to the stand-in service, with a private CUPS holding three printers, the Grill
// mapped to a thermal printer that has just printed a ticket, and the Bar's printer unplugged.
//   node scripts/printer-screenshots.mjs OUT_DIR   (on a private desktop: see screenshots.sh)
import { execFileSync, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import {
  Driven, activateWindow, findWindows, localOrigin, makeHome, root, sleep, waitFor,
} from "../tests/e2e/lib/rig.mjs";
import { PrivateCups } from "../tests/e2e/lib/cups.mjs";
import { StandIn, serviceBase } from "../tests/e2e/lib/standin.mjs";
import { serviceSignIn } from "../tests/kitchen/kitchen_lib.mjs";

const out = process.argv[2];
const lib = path.join(root, "tests", "e2e", "lib");

// The tray item registers with a watcher of our own; its menu's Printers entry opens the window.
async function openPrinters(d, home) {
  const log = path.join(home.dir, "watcher.log");
  const watcher = spawn("/usr/bin/python3", [path.join(lib, "sni_watcher.py"), log], { stdio: "ignore" });
  try {
    const item = await waitFor(() => {
      const lines = fs.existsSync(log) ? fs.readFileSync(log, "utf8").split("\n").filter(Boolean) : [];
      return lines.length ? lines.at(-1).split(" ")[1] : null;
    }, { timeout: 30000, what: "the tray item" });
    const [main] = await d.request("GET", d.s("/window/handles"));
    execFileSync("/usr/bin/python3", [path.join(lib, "sni_probe.py"), "event", item, "3"]);
    const handles = await waitFor(async () => {
      const h = await d.request("GET", d.s("/window/handles"));
      return h.length === 2 ? h : null;
    }, { timeout: 20000, what: "the Printers window" });
    await d.request("POST", d.s("/window"), { handle: handles.find((h) => h !== main) });
  } finally {
    watcher.kill();
  }
}

async function shoot(d, lang, scheme) {
  await d.execute("localStorage.setItem('kv_lang', arguments[0])", lang);
  await d.navigate(`${localOrigin}/printer.html`);
  await d.waitForPage(`${localOrigin}/printer.html`);
  await waitFor(() => d.execute("return document.querySelectorAll('#stations select').length === 2"),
    { timeout: 20000, what: "the station rows" });
  await d.execute("document.activeElement.blur()");
  // The driver's own screenshot never answers for a second window, so the picture is read
  // from the screen, with the window in front and wholly on it.
  const [win] = await findWindows("Kelvora — প্রিন্টার / Printers", { visible: true });
  execFileSync("xdotool", ["windowmove", win, "40", "40"]);
  await activateWindow(win);
  await sleep(800);
  const file = path.join(out, `printers-${lang}${scheme === "dark" ? "-dark" : ""}.png`);
  execFileSync("/usr/bin/python3", [path.join(root, "scripts", "screenshot.py"), file, "--window", win]);
  console.log(`saved ${path.basename(file)}`);
}

async function session(scheme, service, cups) {
  const home = makeHome();
  fs.mkdirSync(home.configDir, { recursive: true });
  fs.writeFileSync(path.join(home.configDir, "printer.json"), JSON.stringify({
    receipt: "Counter-Receipt", shop: 1001, stations: { 1: "Kitchen-Thermal", 2: "Bar-Printer" },
    raw: ["Kitchen-Thermal"],
  }));
  // WebKitGTK follows the GTK theme's dark variant for prefers-color-scheme.
  const extraEnv = { ...cups.env, ...(scheme === "dark" ? { GTK_THEME: "Adwaita:dark" } : {}) };
  const d = await Driven.start(home, { extraEnv });
  try {
    await d.waitForPage(`${localOrigin}/index.html`);
    const { enter_url: enter } = await serviceSignIn();
    await d.navigate(enter);
    await waitFor(async () => (await d.url()).startsWith(`${serviceBase}/admin`),
      { timeout: 30000, what: "the administration" })
      .catch(async (e) => { throw new Error(`${e.message} at ${await d.url()}\n${d.log()}`); });
    // One ticket for the Grill, so its row shows when the last one printed.
    const before = cups.jobs("Kitchen-Thermal").length;
    await service.control("POST", "/_control/jobs/sample", { type: "kot", no: 17 });
    await waitFor(() => cups.jobs("Kitchen-Thermal").length > before, { timeout: 40000, what: "the ticket" });
    await sleep(1500);
    await openPrinters(d, home);
    for (const lang of ["bn", "en"]) await shoot(d, lang, scheme);
  } finally {
    await d.stop();
    home.remove();
  }
}

const service = await StandIn.start();
const cups = await PrivateCups.start();
try {
  for (const name of ["Counter-Receipt", "Kitchen-Thermal", "Office-Laser"]) cups.addCaptureQueue(name);
  for (const scheme of ["light", "dark"]) await session(scheme, service, cups);
} finally {
  await cups.stop();
  await service.stop();
}
