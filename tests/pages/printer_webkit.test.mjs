// The Printers page in WebKitGTK, the engine of the Linux application: the page runs in the
// application's own view (inside a same-origin frame, which gets a scripted bridge instead of the
// real one) and must draw its stations and its printed slip there as it does in Chromium.
import assert from "node:assert/strict";
import { test } from "node:test";
import { localOrigin, waitFor } from "../e2e/lib/rig.mjs";
import { appView } from "./webkit_app.mjs";
import { answer, station } from "./printer_cases.mjs";

const app = appView();

// Loads printer.html in a frame `width` wide whose bridge answers list_printers with `list` and
// records every call, then has the page read its lists again through that bridge (its own first
// load ran before the frame's bridge was in place).
async function framedPage(list, width) {
  await app.driven.executeAsync(`
    const [list, width, done] = arguments;
    document.getElementById("kvframe")?.remove();
    const frame = document.createElement("iframe");
    frame.id = "kvframe";
    frame.style.width = width + "px";
    frame.style.height = "760px";
    frame.onload = () => {
      const w = frame.contentWindow;
      w.__calls = [];
      Object.defineProperty(w, "bridge", { value: {
        invoke(cmd, args) {
          w.__calls.push(cmd);
          return Promise.resolve(cmd === "list_printers" ? list : null);
        },
        getVersion() { return Promise.resolve("0.8.0"); },
      } });
      w.localStorage.setItem("kv_lang", "en");
      w.document.querySelector(".lang button[data-lang=en]").click();
      w.document.getElementById("refresh").click();
      done(true);
    };
    frame.src = "printer.html";
    document.body.appendChild(frame);`, list, width);
  const inFrame = (body) => app.driven.execute(
    `const w = document.getElementById("kvframe").contentWindow; const d = w.document; ${body}`);
  await waitFor(async () => (await inFrame(`return d.querySelectorAll("#stations .pr-row").length;`)) > 0,
    { what: "the station rows" });
  return inFrame;
}

test("stations, selectors and the last-ticket chip", async () => {
  const inFrame = await framedPage(answer({
    stations: [station(7, "Grill", { printer: "Kitchen", copies: 2, last: "09:12" }), station(9, "Bar", { printer: "Gone" })],
  }), 600);
  const rows = await inFrame(`return [...d.querySelectorAll("#stations .pr-row")].map((r) => ({
    id: r.dataset.station,
    name: r.querySelector(".pr-stn").textContent,
    small: r.querySelector(".pr-sm").textContent,
    pick: r.querySelector("select").value,
    options: [...r.querySelector("select").options].map((o) => o.textContent),
    test: !r.querySelector(".pr-test").disabled,
    top: Math.round(r.querySelector(".pr-st").getBoundingClientRect().top),
    selectTop: Math.round(r.querySelector("select").getBoundingClientRect().top),
    rawLeft: Math.round(r.querySelector(".pr-raw").getBoundingClientRect().left),
    selectLeft: Math.round(r.querySelector("select").getBoundingClientRect().left),
  }));`);
  assert.deepEqual(rows.map((r) => [r.id, r.name, r.small, r.pick, r.options, r.test]), [
    ["7", "Grill", "80 mm · 2 copies ✓ Last ticket 09:12", "Kitchen", ["Not on this PC", "Kitchen", "Receipt"], true],
    ["9", "Bar", "80 mm", "Gone", ["Not on this PC", "Kitchen", "Receipt", "Gone — not found"], true],
  ]);
  for (const r of rows) {
    assert.equal(r.rawLeft, r.selectLeft, `${r.name}: the raw box starts under the selector`);
  }
  assert.deepEqual(await inFrame(`return [d.getElementById("receipt").value, d.getElementById("test").disabled,
    d.getElementById("stEmpty").hidden, d.getElementById("empty").hidden,
    getComputedStyle(d.querySelector(".pr-slip")).display];`), ["Receipt", false, true, true, "none"]);
});

test("printed, only the test receipt shows, 72 mm wide", async () => {
  const inFrame = await framedPage(answer(), 600);
  // WebDriver cannot switch the view to print media: the page's print rules are made to hold on
  // screen instead, exactly as WebKit parsed them.
  const got = await inFrame(`
    const sheet = [...d.styleSheets].find((s) => s.href && s.href.endsWith("printer.css"));
    const print = [...sheet.cssRules].filter((r) => r.media && r.media.mediaText === "print");
    for (const r of print) r.media.mediaText = "all";
    const slip = d.querySelector(".pr-slip");
    const cs = w.getComputedStyle(slip);
    const shown = [...d.body.querySelectorAll("*")].filter((e) => e.tagName !== "SCRIPT" &&
      e.getClientRects().length > 0 && !e.closest(".pr-slip")).map((e) => e.id || e.className);
    return { rules: print.length, shown, width: slip.getBoundingClientRect().width, color: cs.color,
      align: cs.textAlign, size: cs.fontSize, brand: w.getComputedStyle(d.querySelector(".pr-brand")).fontSize,
      lines: slip.innerText.split("\\n").filter(Boolean) };`);
  assert.equal(got.rules, 1, "one print block");
  assert.deepEqual(got.shown, [], "nothing but the slip");
  assert.ok(Math.abs(got.width - (72 * 96) / 25.4) < 0.5, `72 mm wide, got ${got.width}px`);
  assert.deepEqual([got.color, got.align, got.size, got.brand], ["rgb(0, 0, 0)", "center", "13px", "18px"]);
  assert.deepEqual(got.lines, ["kelvora", "-".repeat(30), "Test receipt", "-".repeat(30), "Printer works ✓"]);
});
