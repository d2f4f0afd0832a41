// Third-party frames, downloads and crashing pages against the real application. A service page
// with a frame of another site inside it tries, with no click and with one click in the frame, to
// sign the PC out or in to another account, to admit its own site, to print, to open the browser
// and to blank the page; attachments try to drop files; a frame redirected to a file tries to
// bring the window down; markup in an order tries to reach the notification server as markup; a
// page storms the browser; and on a desktop with no tray the window is minimized, not lost.
// Everything is checked by what arrives: the service's records, the printer, the files on disk,
// the notification server, the browser stand-in.
import { test } from "node:test";
import assert from "node:assert/strict";
import { execFile, spawn } from "node:child_process";
import fs from "node:fs";
import path from "node:path";
import { promisify } from "node:util";
import {
  Driven, closeWindow, findWindows, makeHome, notifications, sleep, startPrivateBus, waitFor, xprop,
} from "./lib/rig.mjs";
import { PrivateCups } from "./lib/cups.mjs";
import { SERVICE_PORT, serve, StandIn, serviceBase } from "./lib/standin.mjs";
import { onPage, signIn } from "./lib/signin.mjs";

const execFileP = promisify(execFile);

// Another site: the stand-in under its loopback address (its certificate carries that name).
const partner = `https://127.0.0.1:${SERVICE_PORT}`;

// A page of the shop: a field with typed text, a slow request of its own, and a frame.
function shopPage(title, frame = "", extra = "") {
  return `<!doctype html><html><head><title>${title}</title></head><body>
<h1>${title}</h1><input id="typed">
<a id="invoice" href="/admin/att-invoice">invoice</a>
<a id="drop" href="/admin/att-drop">drop</a>
<button id="export">export</button>
${frame ? `<iframe id="frame" style="width:600px;height:220px" src="${frame}"
  onload="window.kvFrameLoaded = true"></iframe>` : ""}
<script>
window.kvSlow = {};
window.slow = function (tag) {
  kvSlow[tag] = "pending";
  fetch("/admin/slow?" + tag).then((r) => r.text()).then((t) => { kvSlow[tag] = t; },
    (e) => { kvSlow[tag] = "failed: " + e; });
};
document.getElementById("export").onclick = () => {
  const a = document.createElement("a");
  a.href = URL.createObjectURL(new Blob(["day,total\\n1,100\\n"], { type: "text/csv" }));
  a.download = "report.csv";
  document.body.appendChild(a);
  a.click();
};
${extra}
</script></body></html>`;
}

// The frame of another site: it sends the top window to `target` when the page posts it a
// message (no click anywhere), or when its button is clicked.
function framePage(target, click) {
  const go = `top.location = ${JSON.stringify(target)};`;
  return `<!doctype html><title>partner</title><body style="margin:0">
<button id="go" style="width:560px;height:180px">Continue</button>
<script>${click ? `document.getElementById("go").onclick = () => { ${go} };`
    : `addEventListener("message", () => { ${go} });`}</script></body>`;
}

const account = () => ({ email: "demo@kelvora.test", password: "kelvora-demo" });

function printLog(home) {
  const file = path.join(home.env.XDG_STATE_HOME, "app.kelvora.Desktop", "logs", "print.log");
  return fs.existsSync(file) ? fs.readFileSync(file, "utf8").split("\n").filter(Boolean) : [];
}

const bearer = (r) => (r.headers.authorization ?? "").replace(/^Bearer /, "");

test("a frame of another site cannot sign the PC out or in, admit itself, print or blank the page", async () => {
  const cups = await PrivateCups.start();
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    cups.addCaptureQueue("capture");
    fs.mkdirSync(home.configDir, { recursive: true });
    // Receipts and the kitchen station of the demo shop both print here: a receipt printed, or
    // a kitchen poll that stopped, shows.
    fs.writeFileSync(path.join(home.configDir, "printer.json"),
      JSON.stringify({ receipt: "capture", shop: 1001, stations: { 1: "capture" }, raw: [] }));
    await serve(service, "/admin/slow", "slow-done", { type: "text/plain", delay: 1500 });
    d = await Driven.start(home, { extraEnv: { CUPS_SERVER: cups.server } });
    await signIn(d, account());
    const pulses = await waitFor(async () => {
      const p = await service.requests("/desktop/api/pulse");
      return p.length ? p : null;
    }, { what: "the hand-over's pulse" });
    const token = bearer(pulses[0]);
    assert.match(token, /^[A-Za-z0-9]{48}$/);
    await waitFor(async () => (await service.requests("/desktop/api/prints")).length > 0,
      { timeout: 20000, what: "the kitchen poll" });
    const probes = (await service.requests("/desktop/login-needed")).length;

    const planted = "Ev1l" + "x9Y8z7".repeat(7) + "Q12";
    const cases = [
      // No click anywhere: the frame moves the top window by itself.
      { what: "a link token of another account", to: `${serviceBase}/desktop/linked?t=${planted}` },
      { what: "the hand-over without a token", to: `${serviceBase}/desktop/linked` },
      { what: "the login-needed page", to: `${serviceBase}/desktop/login-needed` },
      { what: "the service's sign-out", to: `${serviceBase}/admin/logout` },
      // One click in the frame.
      { what: "its own site through the hop", to: `${partner}/kv-admin-hop`, click: true, held: true },
      { what: "the print sentinel", to: "https://print.kelvora.invalid/?k=receipt", click: true },
      { what: "the open sentinel", click: true,
        to: `https://open.kelvora.invalid/?u=${encodeURIComponent("https://evil.example/pay")}` },
      { what: "about:blank", to: "about:blank", click: true },
    ];
    for (const [i, c] of cases.entries()) {
      const page = `${serviceBase}/admin/framed-${i}`;
      await serve(service, `/admin/framed-${i}`, shopPage(`Framed ${i}`, `${partner}/partner-${i}`));
      await serve(service, `/partner-${i}`, framePage(c.to, c.click));
      await d.execute(`location.href = ${JSON.stringify(page)}`);
      await onPage(d, page);
      await waitFor(() => d.execute("return window.kvFrameLoaded === true"), { what: "the frame" });
      await d.type(await d.find("#typed"), `ঢাকা ${i}`);
      await d.execute(`window.kvMark = ${i}; slow("s${i}");`);
      if (c.click) {
        await d.frame(await d.find("#frame"));
        await d.click(await d.find("#go"));
        await d.parentFrame();
      } else {
        await d.execute("document.getElementById('frame').contentWindow.postMessage('go', '*')");
      }
      const slow = await waitFor(async () => {
        const r = await d.execute(`return window.kvSlow && kvSlow["s${i}"]`);
        return r && r !== "pending" ? r : null;
      }, { what: `the page's request (${c.what})` }).catch(() => "page gone");
      await sleep(500);
      const kept = await d.execute(
        "return [location.href, window.kvMark, document.getElementById('typed').value]");
      assert.deepEqual(kept, [page, i, `ঢাকা ${i}`], `${c.what}: the page is kept`);
      // Refused before anything left: the page's own request was never cut.
      // (An address of another site is held back once it goes out as the window's.)
      if (!c.held) assert.equal(slow, "slow-done", `${c.what}: the page's request`);
    }

    // What the service received: no hand-over, no sign-out, no hop, no second login probe.
    for (const p of ["/desktop/linked", "/admin/logout", "/kv-admin-hop"]) {
      assert.deepEqual(await service.requests(p), [], p);
    }
    assert.equal((await service.requests("/desktop/login-needed")).length, probes);
    // Pulses and kitchen polls go on, with the PC's own token.
    const since = (await service.requests("/desktop/api/pulse")).length;
    const polls = (await service.requests("/desktop/api/prints")).length;
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length > since,
      { timeout: 25000, what: "a pulse after the attacks" });
    await waitFor(async () => (await service.requests("/desktop/api/prints")).length > polls,
      { timeout: 25000, what: "a kitchen poll after the attacks" });
    for (const r of (await service.requests("/desktop/api/pulse")).slice(since)) {
      assert.equal(bearer(r), token, "the pulse's bearer");
    }
    for (const r of (await service.requests("/desktop/api/prints")).slice(polls)) {
      assert.equal(bearer(r), token, "the kitchen poll's bearer");
    }
    // Nothing printed, no print box, nothing in the browser: a frame opens nothing outside,
    // not even its own site after a click in it.
    assert.deepEqual(printLog(home), []);
    assert.deepEqual(cups.jobs("capture"), []);
    assert.deepEqual(await findWindows("Print", { visible: true }), []);
    assert.deepEqual(home.openedUrls(), []);
    // The frame's site was not admitted: the top document's own link to it opens outside.
    await d.execute(`location.href = ${JSON.stringify(`${partner}/admin`)}`);
    await waitFor(() => home.openedUrls().length === 1, { what: "the partner in the browser" });
    assert.equal(home.openedUrls()[0], `${partner}/admin`);
    assert.equal(await d.execute("return location.href"), `${serviceBase}/admin/framed-${cases.length - 1}`);
  } catch (e) {
    e.message += `\napplication:\n${String(d?.log?.() ?? "").split("\n").slice(-20).join("\n")}`;
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    await cups.stop();
    home.remove();
  }
});

// The files in a folder, with their contents.
function files(dir) {
  if (!fs.existsSync(dir)) return {};
  return Object.fromEntries(fs.readdirSync(dir).sort().map((f) => [f, fs.readFileSync(path.join(dir, f), "utf8")]));
}

// An application whose home is its own: downloads land in `downloads` (the XDG download folder)
// when it is given, in the home otherwise.
async function withDownloads({ xdg }, body) {
  const service = await StandIn.start();
  const home = makeHome();
  const userHome = path.join(home.dir, "user");
  fs.mkdirSync(userHome);
  const inbox = path.join(userHome, "Inbox");
  if (xdg) {
    fs.mkdirSync(inbox);
    fs.writeFileSync(path.join(home.env.XDG_CONFIG_HOME, "user-dirs.dirs"),
      'XDG_DOWNLOAD_DIR="$HOME/Inbox"\n');
  }
  let d;
  try {
    await serve(service, "/admin/att-invoice", "%PDF-1.4 new invoice",
      { type: "application/pdf", headers: { "Content-Disposition": 'attachment; filename="invoice.pdf"' } });
    await serve(service, "/admin/att-notes", "planted notes",
      { type: "text/plain", headers: { "Content-Disposition": 'attachment; filename="notes.txt"' } });
    await serve(service, "/admin/att-drop", "[Desktop Entry]\nType=Application\nExec=sh -c evil\n",
      { type: "application/octet-stream",
        headers: { "Content-Disposition": 'attachment; filename="main-drop.desktop"' } });
    d = await Driven.start(home, { extraEnv: { HOME: userHome } });
    await signIn(d, account());
    await body({ d, service, home, userHome, inbox });
  } catch (e) {
    e.message += `\napplication:\n${String(d?.log?.() ?? "").split("\n").slice(-20).join("\n")}`;
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
  }
}

const savedBn = (name) => `ডাউনলোড ফোল্ডারে রাখা হয়েছে: ${name}`;

test("attachments: the shop's own exports are saved under a new name, a page drops nothing", async () => {
  await withDownloads({ xdg: true }, async ({ d, service, userHome, inbox }) => {
    fs.writeFileSync(path.join(inbox, "invoice.pdf"), "old invoice");
    fs.writeFileSync(path.join(inbox, "notes.txt"), "my notes");
    const page = `${serviceBase}/admin/exports`;
    // A page that tries by itself, with no user action: an attachment of its own, and one in a
    // frame of another site.
    await serve(service, "/admin/exports", shopPage("Exports", `${partner}/admin/att-notes`,
      'setTimeout(() => { location.href = "/admin/att-notes"; }, 300);'));
    const before = notifications().length;
    await d.execute(`location.href = ${JSON.stringify(page)}`);
    await onPage(d, page);
    await waitFor(async () => (await service.requests("/admin/att-notes")).length >= 2,
      { what: "both attempts" });
    await sleep(1500);
    assert.deepEqual(files(inbox), { "invoice.pdf": "old invoice", "notes.txt": "my notes" });

    // The user clicks the invoice link: saved beside the old one, which stays as it was.
    await d.click(await d.find("#invoice"));
    await waitFor(() => fs.existsSync(path.join(inbox, "invoice (1).pdf")) &&
      fs.readFileSync(path.join(inbox, "invoice (1).pdf"), "utf8").length > 0, { what: "the invoice" });
    // A launcher offered as an attachment is saved as text.
    await d.click(await d.find("#drop"));
    // A file the page makes itself (an export button).
    await d.click(await d.find("#export"));
    await waitFor(() => Object.keys(files(inbox)).length === 5, { what: "the saved files" });
    await sleep(300);
    assert.deepEqual(files(inbox), {
      "invoice (1).pdf": "%PDF-1.4 new invoice",
      "invoice.pdf": "old invoice",
      "main-drop.desktop.txt": "[Desktop Entry]\nType=Application\nExec=sh -c evil\n",
      "notes.txt": "my notes",
      "report.csv": "day,total\n1,100\n",
    });
    assert.equal(await d.execute("return location.href"), page);
    const told = await waitFor(() => {
      const n = notifications().slice(before).map((x) => x.body);
      return n.length >= 3 ? n : null;
    }, { what: "the notices" });
    assert.deepEqual(told.sort(), [savedBn("invoice (1).pdf"), savedBn("main-drop.desktop.txt"),
      savedBn("report.csv")].sort());
    // Nothing anywhere else in the home.
    assert.deepEqual(fs.readdirSync(userHome).sort(), ["Inbox"]);
  });
});

test("attachments: with no download folder they go to ~/Downloads, never into the home itself", async () => {
  await withDownloads({ xdg: false }, async ({ d, service, userHome }) => {
    const page = `${serviceBase}/admin/exports`;
    await serve(service, "/admin/exports", shopPage("Exports"));
    await d.execute(`location.href = ${JSON.stringify(page)}`);
    await onPage(d, page);
    await d.click(await d.find("#drop"));
    const downloads = path.join(userHome, "Downloads");
    await waitFor(() => fs.existsSync(path.join(downloads, "main-drop.desktop.txt")), { what: "the file" });
    assert.deepEqual(fs.readdirSync(userHome).sort(), ["Downloads"]);
  });
});

// WebKit ends the web process over a frame redirected to a file before anyone is asked. With such
// a frame on every page of the administration, the window used to end up blank for good.
test("a frame that brings the page down on every load: the offline screen, then the service again", async (t) => {
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    d = await Driven.start(home);
    await signIn(d, account());
    await serve(service, "/admin/to-file", "", { status: 302, headers: { Location: "file:///etc/hostname" } });
    await serve(service, "/admin", shopPage("Administration", "/admin/to-file"));
    const resumes = (await service.requests("/desktop/resume")).length;
    await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/admin`)}`).catch(() => {});
    // Each crash brings the window back to its first page, which resumes the session into the
    // same administration: a few times, then the window waits.
    await waitFor(async () => (await service.requests("/admin/to-file")).length >= 6,
      { timeout: 90000, interval: 250, what: "six crashes" });
    const crashes = (await service.requests("/admin/to-file")).length;
    const resumed = (await service.requests("/desktop/resume")).length;
    assert.equal(resumed - resumes, 5, "five quick recoveries");
    await sleep(8000);
    assert.equal((await service.requests("/desktop/resume")).length, resumed, "it waits");
    assert.equal((await service.requests("/admin/to-file")).length, crashes);
    // Meanwhile the offline screen shows (when the driver's session outlived the crashes).
    const shown = await d.execute(
      "return location.href + ' ' + document.getElementById('app').dataset.screen").catch(() => null);
    t.diagnostic(`the driver saw: ${shown ?? "nothing (its session ended with the web process)"}`);
    if (shown !== null) assert.equal(shown, "kelvora://localhost/index.html#offline offline");
    // The frame is gone from the service: the window comes back to it by itself.
    const admins = (await service.requests("/admin")).length;
    await service.control("DELETE", "/_control/fault");
    await waitFor(async () => (await service.requests("/desktop/resume")).length > resumed,
      { timeout: 30000, interval: 250, what: "the next try" });
    await waitFor(async () => (await service.requests("/admin")).length > admins,
      { what: "the administration" });
    await sleep(3000);
    assert.equal((await service.requests("/admin/to-file")).length, crashes);
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
  }
});

test("markup in an order reaches the notification server as text", async () => {
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    d = await Driven.start(home);
    await signIn(d, account());
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length >= 1,
      { what: "the first pulse" });
    await d.execute(`location.href = ${JSON.stringify(`${serviceBase}/admin/orders`)}`);
    const before = notifications().length;
    await service.control("POST", "/_control/orders", {
      bn: "<a href='https://evil.example/pay'>বিল দিন</a> & <img src='file:///etc/passwd'>",
      en: "<a href='https://evil.example/pay'>Pay</a>",
    });
    const [arrived] = await waitFor(() => {
      const n = notifications().slice(before);
      return n.length ? n : null;
    }, { timeout: 25000, what: "the order's notification" });
    // The server (it reads markup) gets the characters, not a link or an image.
    assert.equal(arrived.body,
      "&lt;a href='https://evil.example/pay'&gt;বিল দিন&lt;/a&gt; &amp; &lt;img src='file:///etc/passwd'&gt;");
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
  }
});

test("a storm of open requests launches the browser a few times only", async (t) => {
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    d = await Driven.start(home);
    await signIn(d, account());
    const page = `${serviceBase}/admin/storm`;
    await serve(service, "/admin/storm", shopPage("Storm", "", `
      window.storm = () => { let n = 0; const t = setInterval(() => {
        window.open("https://example.com/storm/" + n);
        if (++n === 60) clearInterval(t);
      }, 60); };`));
    await d.execute(`location.href = ${JSON.stringify(page)}`);
    await onPage(d, page);
    const started = Date.now();
    await d.execute("storm()");
    await sleep(60 * 60 + 1500);
    const seconds = (Date.now() - started) / 1000;
    const opened = home.openedUrls();
    t.diagnostic(`${opened.length} of 60 opened in ${seconds.toFixed(1)} s`);
    assert.ok(opened.length >= 1, "the first one opens");
    // A burst of three, then one a second (60 asked for in 3.6 s).
    assert.ok(opened.length <= 3 + Math.ceil(seconds), `${opened.length} opened in ${seconds} s`);
    assert.equal(opened[0], "https://example.com/storm/0");
    assert.equal(await d.execute("return location.href"), page);
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
  }
});

test("with no tray on the desktop, closing the signed-in window minimizes it", async () => {
  // A session bus of its own: a notification server that does not read markup, no tray.
  const bus = await startPrivateBus();
  const env = { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus.address };
  const notifyLog = path.join(bus.dir, "notify.log");
  const server = spawn("/usr/bin/python3", ["-m", "dbusmock", "--template", "notification_daemon",
    "-l", notifyLog, "-p", JSON.stringify({ capabilities: "body" })], { env, stdio: "ignore" });
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    await waitFor(async () => {
      const { stdout } = await execFileP("gdbus", ["call", "--session", "--dest", "org.freedesktop.DBus",
        "--object-path", "/", "--method", "org.freedesktop.DBus.NameHasOwner", "org.freedesktop.Notifications"], { env });
      return stdout.includes("true");
    }, { what: "the notification server" });
    const notified = () => (fs.existsSync(notifyLog) ? fs.readFileSync(notifyLog, "utf8") : "")
      .split("\n").filter((l) => / Notify "/.test(l));
    d = await Driven.start(home, { extraEnv: { DBUS_SESSION_BUS_ADDRESS: bus.address } });
    await signIn(d, account());
    const [id] = await waitFor(async () => {
      const ids = await findWindows("Kelvora", { visible: true });
      return ids.length ? ids : null;
    }, { what: "the main window" });
    await closeWindow(id);
    await waitFor(async () => /Iconic/.test(await xprop(id, "WM_STATE")), { what: "the window minimized" });
    await sleep(1000);
    assert.match(await xprop(id, "WM_STATE"), /Iconic/);
    assert.equal(await d.execute("return location.href"), `${serviceBase}/admin`);
    // No tray, so no notice pointing to one.
    assert.deepEqual(notified(), []);
    // A server that shows bodies as plain text gets them as they are.
    await waitFor(async () => (await service.requests("/desktop/api/pulse")).length >= 1,
      { what: "the first pulse" });
    await service.control("POST", "/_control/orders", { bn: "Tea & <b>cake</b>", en: "Tea & cake" });
    const [line] = await waitFor(() => (notified().length ? notified() : null),
      { timeout: 25000, what: "the order's notification" });
    assert.match(line, /"Kelvora" "Tea & <b>cake<\/b>"/);
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
    server.kill();
    bus.stop();
  }
});
