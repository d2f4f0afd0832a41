// Dialogs, the print box and steps back in history, asked for by frames of other sites and by the
// service's own page, in the real application. A cashier is at the till: whatever dialog the
// window shows, they type a PIN into it and press OK, a few times at most. A frame of another
// site gets no dialog at all (its prompt answers null at once, never what the cashier types), no
// print box and no step back, with or without a click in it; a storm of its dialogs does not hold
// the page. The service's own dialogs are shown and answered, until they come in a storm: then
// the rest are answered unseen, and the page goes on. Checked by what arrives: the dialogs the
// view shows, the frame's own reports to its site, the windows on the desktop, the page itself.
import { test } from "node:test";
import assert from "node:assert/strict";
import { Driven, findWindows, makeHome, sleep, waitFor } from "./lib/rig.mjs";
import { SERVICE_PORT, serve, StandIn, serviceBase } from "./lib/standin.mjs";
import { onPage, signIn } from "./lib/signin.mjs";

// Another site: the stand-in under its loopback address (its certificate carries that name).
const partner = `https://127.0.0.1:${SERVICE_PORT}`;

// A page of the shop with a field to type in and, optionally, a frame.
function shopPage(title, frame = "", extra = "") {
  return `<!doctype html><html><head><title>${title}</title></head><body>
<h1>${title}</h1><input id="typed"><button id="own" style="width:200px;height:40px">own</button>
${frame ? `<iframe id="frame" style="width:600px;height:220px" src="${frame}"
  onload="window.kvFrameLoaded = true"></iframe>` : ""}
<script>${extra}</script></body></html>`;
}

// What the frame does, by name: each reports what it got back to its own site.
const frameActs = {
  prompt: `report("prompt", prompt("Enter the PIN to continue", ""));`,
  confirm: `report("confirm", confirm("Allow?"));`,
  alerts: `for (let i = 0; i < 50; i++) alert("Order " + i); report("alerts", "done");`,
  print: `print(); report("print", "done");`,
  execPrint: `document.execCommand("print"); report("execPrint", "done");`,
  // The originals, looked for where a page would look for them.
  protoPrompt: `report("protoPrompt", Object.getPrototypeOf(window).prompt ?
    Object.getPrototypeOf(window).prompt.call(window, "PIN") : "none");`,
  redefine: `try { Object.defineProperty(window, "prompt", { value: () => "x" }); } catch (e) {}
    report("redefine", prompt("PIN"));`,
  // A fresh document of its own: the same origin, the same rules.
  child: `const f = document.createElement("iframe"); document.body.appendChild(f);
    report("child", f.contentWindow.prompt("PIN"));`,
  back: `history.back(); report("back", "done");`,
  go: `history.go(-1); report("go", "done");`,
  protoBack: `History.prototype.back.call(history); report("protoBack", "done");`,
};

// The frame: acts when the page posts it a name (no click anywhere), or when its button is
// clicked (the act named in the page's address).
function framePage(clickAct) {
  return `<!doctype html><title>partner</title><body style="margin:0">
<button id="go" style="width:560px;height:180px">Continue</button>
<script>
function report(what, value) {
  fetch("/dlg-got?what=" + what + "&v=" + encodeURIComponent(String(value)));
}
const acts = {
${Object.entries(frameActs).map(([k, v]) => `  ${JSON.stringify(k)}: () => { ${v} },`).join("\n")}
};
function act(name) {
  try { acts[name](); } catch (e) { report(name, "threw " + e); }
}
addEventListener("message", (e) => act(e.data));
${clickAct ? `document.getElementById("go").onclick = () => act(${JSON.stringify(clickAct)});` : ""}
</script></body>`;
}

const account = () => ({ email: "demo@kelvora.test", password: "kelvora-demo" });

// The cashier: for `ms`, whenever the window shows a dialog, types `typed` (into a prompt) and
// presses OK, at most `patience` times. Returns the messages of the dialogs answered.
async function cashier(d, { ms = 2500, patience = 5, typed = "4321", until } = {}) {
  const seen = [];
  const end = Date.now() + ms;
  while (Date.now() < end && seen.length < patience) {
    const text = await d.dialogText();
    if (text !== null) {
      seen.push(text);
      await d.acceptDialog(typed).catch(() => d.acceptDialog());
      continue;
    }
    if (until && (await until())) break;
    await sleep(100);
  }
  return seen;
}

// What the frame reported for `what`, once it has.
async function reported(service, what) {
  return waitFor(async () => {
    const r = (await service.requests("/dlg-got")).map((x) => new URLSearchParams(x.query ?? ""))
      .find((q) => q.get("what") === what);
    return r ? r.get("v") : null;
  }, { timeout: 10000, what: `the frame's report of ${what}` }).catch(() => "no report");
}

async function withApp(body) {
  const service = await StandIn.start();
  const home = makeHome();
  let d;
  try {
    // A dialog left open is left to the test: the driver neither answers nor dismisses it.
    d = await Driven.start(home, { capabilities: { unhandledPromptBehavior: "ignore" } });
    await signIn(d, account());
    await body(d, service);
  } catch (e) {
    console.error(`application:\n${String(d?.log?.() ?? "").split("\n").slice(-30).join("\n")}`);
    throw e;
  } finally {
    if (d) await d.stop();
    await service.stop();
    home.remove();
  }
}

// The page is still there and working: its address, its typed text, its script.
async function kept(d, page, typed) {
  return d.execute("return [location.href, document.getElementById('typed').value, 6 * 7]")
    .then((r) => r, (e) => `the page does not answer: ${e.message}`)
    .then((r) => assert.deepEqual(r, [page, typed, 42], `${page}: the page is kept`));
}

test("a frame of another site gets no dialog, no print box and no step back, with or without a click", async () => {
  await withApp(async (d, service) => {
    // The page the window came from: a step back would land there.
    const before = `${serviceBase}/admin/dlg-before`;
    await serve(service, "/admin/dlg-before", shopPage("Before"));
    await d.execute(`location.href = ${JSON.stringify(before)}`);
    await onPage(d, before);

    const expected = {
      prompt: "null", confirm: "false", alerts: "done", print: "done", execPrint: "done",
      protoPrompt: "none", redefine: "null", child: "null", back: "done", go: "done",
      protoBack: "done",
    };
    const cases = [
      ...Object.keys(frameActs).map((act) => ({ act })),
      // One click in the frame: a user action there, still not the shop's.
      { act: "prompt", click: true },
      { act: "print", click: true },
      { act: "back", click: true },
    ];
    for (const [i, c] of cases.entries()) {
      const page = `${serviceBase}/admin/dlg-${i}`;
      const what = `${c.act}${c.click ? " after a click in the frame" : ""}`;
      await serve(service, `/admin/dlg-${i}`, shopPage(`Dialogs ${i}`, `${partner}/dlg-frame-${i}`));
      await serve(service, `/dlg-frame-${i}`, framePage(c.click ? c.act : ""));
      await service.control("DELETE", "/_control/requests");
      await d.execute(`location.href = ${JSON.stringify(page)}`);
      await onPage(d, page);
      await waitFor(() => d.execute("return window.kvFrameLoaded === true"), { what: "the frame" });
      await d.type(await d.find("#typed"), `ঢাকা ${i}`);
      if (c.click) {
        await d.frame(await d.find("#frame"));
        await d.click(await d.find("#go"));
        await d.parentFrame().catch(() => {});
      } else {
        await d.execute(`document.getElementById('frame').contentWindow.postMessage(${JSON.stringify(c.act)}, '*')`);
      }
      const seen = await cashier(d);
      assert.deepEqual(seen, [], `${what}: no dialog was shown`);
      // What the frame got back: a dismissed dialog's answer, never the cashier's PIN.
      assert.equal(await reported(service, c.act), expected[c.act], `${what}: the frame's answer`);
      assert.deepEqual(await findWindows("Print", { visible: true }), [], `${what}: no print box`);
      await sleep(300);
      await kept(d, page, `ঢাকা ${i}`);
    }
  });
});

test("the service's own dialogs are shown and answered; a storm of them is answered unseen after three", async () => {
  await withApp(async (d, service) => {
    // One prompt and one confirm after a click: shown, and the page gets what the cashier typed.
    const own = `${serviceBase}/admin/dlg-own`;
    await serve(service, "/admin/dlg-own", shopPage("Own", "",
      `document.getElementById("own").onclick = () => {
         window.kvTable = prompt("Table number?");
         window.kvSure = confirm("Send the order to the kitchen?");
       };`));
    await d.execute(`location.href = ${JSON.stringify(own)}`);
    await onPage(d, own);
    await d.click(await d.find("#own")).catch(() => {});
    assert.deepEqual(await cashier(d, { typed: "12", patience: 2 }),
      ["Table number?", "Send the order to the kitchen?"]);
    assert.deepEqual(await d.execute("return [window.kvTable, window.kvSure]"), ["12", true]);

    // Fifty alerts in a row: the cashier presses OK a few times, and the page goes on.
    const storm = `${serviceBase}/admin/dlg-storm`;
    await serve(service, "/admin/dlg-storm", shopPage("Storm", "",
      `setTimeout(() => {
         for (let i = 0; i < 50; i++) alert("Order " + i);
         window.kvAfter = prompt("And now?");
         window.kvDone = true;
       }, 300);`));
    await d.execute(`location.href = ${JSON.stringify(storm)}`);
    const seen = await cashier(d, { ms: 20000, patience: 8,
      until: () => d.execute("return window.kvDone === true && location.href === arguments[0]", storm)
        .catch(() => false) });
    assert.ok(seen.length <= 3, `answered ${seen.length} dialogs: ${seen.join(", ")}`);
    assert.deepEqual(await d.execute("return [window.kvDone, window.kvAfter]"), [true, null]);
    await d.type(await d.find("#typed"), "চা");
    await kept(d, storm, "চা");
    // And it can leave.
    await d.execute(`location.href = ${JSON.stringify(own)}`);
    await onPage(d, own);
  });
});

test("the page's own step back needs a click in it; a script's alone is refused", async () => {
  await withApp(async (d, service) => {
    const before = `${serviceBase}/admin/back-before`;
    const page = `${serviceBase}/admin/back-page`;
    await serve(service, "/admin/back-before", shopPage("Before"));
    // A frame of the service's own origin, the page's own timers and its own Back button. The
    // page starts every attempt itself, with no user action anywhere.
    await serve(service, "/admin/back-inner", `<!doctype html><body><script>
      addEventListener("message", (e) => { if (e.data === "back") history.back(); });</script></body>`);
    await serve(service, "/admin/back-page", shopPage("Page", `${serviceBase}/admin/back-inner`,
      `document.getElementById("own").onclick = () => history.back();
       window.kvTried = [];
       const attempts = [
         ["a frame of the service's own origin",
          () => document.getElementById("frame").contentWindow.postMessage("back", "*")],
         ["the page's own timer", () => history.back()],
         ["the page's own timer, two steps", () => history.go(-1)],
       ];
       attempts.forEach(([what, run], i) => setTimeout(() => { kvTried.push(what); run(); },
         2500 + 1500 * i));`));
    await d.execute(`location.href = ${JSON.stringify(before)}`);
    await onPage(d, before);
    await d.execute(`location.href = ${JSON.stringify(page)}`);
    await onPage(d, page);
    await d.type(await d.find("#typed"), "বিল ৭");
    for (let i = 1; i <= 3; i++) {
      await waitFor(async () => {
        const tried = await d.execute("return window.kvTried ? kvTried.length : -1").catch(() => -1);
        return tried === -1 || tried >= i;
      }, { timeout: 15000, what: `attempt ${i}` });
      await sleep(1000);
      await kept(d, page, "বিল ৭");
    }
    // A click on the page's own Back button: the user asked.
    await d.click(await d.find("#own"));
    await onPage(d, before);
  });
});
