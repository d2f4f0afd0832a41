// The Printers page in Chromium, with a scripted bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchChromium } from "./browser.mjs";
import { openPage } from "./bridged_page.mjs";
import { station, answer } from "./printer_cases.mjs";

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const LINUX_UA = "Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/18.0 Safari/605.1.15";
const WINDOWS_UA = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/120.0.0.0 Safari/537.36 Edg/120.0.0.0";

// Opens printer.html with `list` as the answers of list_printers (one answer or a list of steps)
// and waits until the first load has been answered.
async function open(list, opts = {}) {
  const steps = Array.isArray(list) ? list : [{ value: list }];
  const p = await openPage(browser, "printer.html", {
    viewport: { width: 600, height: 760 },
    userAgent: LINUX_UA,
    ...opts,
    plan: { list_printers: steps, ...(opts.plan ?? {}) },
  });
  if (!steps[0].hold) await settled(p);
  return p;
}

// The page has shown what the last list_printers answer asked for.
const settled = (p) => p.page.waitForFunction(() =>
  document.querySelector("#stations .pr-row") || !document.getElementById("stEmpty").hidden ||
  !document.getElementById("msg").hidden);

const text = (p, sel) => p.page.textContent(sel);
const visible = (p, sel) => p.page.isVisible(sel);
const message = (p) => p.page.$eval("#msg", (m) => ({ text: m.textContent, cls: m.className, hidden: m.hidden }));
const row = (id) => `#stations .pr-row[data-station="${id}"]`;
const rowState = (p, id) => p.page.$eval(row(id), (r) => ({
  pick: r.querySelector("select").value,
  options: [...r.querySelector("select").options].map((o) => o.textContent),
  test: !r.querySelector(".pr-test").disabled,
  raw: r.querySelector(".pr-raw input").checked,
  rawOn: !r.querySelector(".pr-raw input").disabled,
  small: r.querySelector(".pr-sm").textContent,
  chip: r.querySelector(".pr-chip")?.className ?? null,
}));
const saves = async (p) => (await p.calls()).filter((c) => c.cmd.startsWith("set_") && c.cmd !== "set_lang");
const waitMsg = (p, t) => p.page.waitForFunction((want) => {
  const m = document.getElementById("msg");
  return !m.hidden && m.textContent === want;
}, t);

describe("what the page shows", () => {
  test("the kitchen section for each answer", async () => {
    const cases = [
      { name: "signed out", answer: answer({ signed_in: false, stations: [] }),
        note: "Sign in to Kelvora first to see your stations." },
      { name: "station fetch failed", answer: answer({ stations: [], stations_error: "timed out" }),
        note: "Could not load your stations (check the internet).Try again", retry: true },
      { name: "no stations", answer: answer({ stations: [] }),
        note: "No print stations yet. On the website open Restaurant QR → Printers and turn printing on, then search again here." },
      { name: "not a Windows build", answer: answer({ windows: false }),
        note: "Kitchen tickets print by themselves from a Windows computer. On this Mac bills show the print box." },
      { name: "an empty answer", answer: null, noPrinters: true,
        note: "No print stations yet. On the website open Restaurant QR → Printers and turn printing on, then search again here." },
      { name: "two stations", answer: answer(), rows: ["7", "9"] },
    ];
    for (const c of cases) {
      const p = await open(c.answer, { storage: { kv_lang: "en" } });
      try {
        const ids = await p.page.$$eval("#stations .pr-row", (rs) => rs.map((r) => r.dataset.station));
        assert.deepEqual(ids, c.rows ?? [], c.name);
        assert.equal(await visible(p, "#stEmpty"), !!c.note, c.name);
        if (c.note) assert.equal(await text(p, "#stEmpty"), c.note, c.name);
        assert.equal(await visible(p, "#stEmpty .pr-link"), !!c.retry, c.name);
        assert.equal(await visible(p, "#empty"), !!c.noPrinters, c.name);
        assert.equal((await message(p)).hidden, true, c.name);
        assert.deepEqual(p.errors, [], c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("Try again after a failed station fetch loads again", async () => {
    const p = await open([{ value: answer({ stations: [], stations_error: "timed out" }) }, { value: answer() }],
      { storage: { kv_lang: "en" } });
    try {
      // The link sits on the note's line, 8 px after its text.
      const [note, link] = await p.page.$$eval("#stEmpty > *", (els) => els.map((e) => e.getBoundingClientRect().toJSON()));
      assert.ok(Math.abs(link.left - note.right - 8) < 1 && Math.abs(link.top - note.top) < 4,
        `the link beside the text: ${JSON.stringify([note, link])}`);
      await p.page.click("#stEmpty .pr-link");
      await p.page.waitForSelector(row(9));
      assert.equal((await p.calls("list_printers")).length, 2);
      assert.equal(await visible(p, "#stEmpty"), false);
    } finally {
      await p.close();
    }
  });

  test("a list that cannot be read, and the page opened without the application", async () => {
    const cases = [
      { name: "list_printers fails", opts: { plan: { list_printers: [{ error: "boom" }] } } },
      { name: "no bridge", opts: { bridge: false } },
    ];
    for (const c of cases) {
      const p = await open([{ error: "boom" }], { storage: { kv_lang: "en" }, ...c.opts });
      try {
        assert.deepEqual(await message(p), { text: "Could not read the printer list.", cls: "pr-msg bad", hidden: false }, c.name);
        assert.equal(await p.page.locator("#stations .pr-row").count(), 0, c.name);
        assert.equal(await p.page.isDisabled("#test"), true, c.name);
        // Save before anything was read sends nothing.
        await p.page.click("#save");
        assert.deepEqual(await saves(p), [], c.name);
        assert.deepEqual(p.errors, [], c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("selectors: saved printers that are gone, another shop's station, the receipt's none-entry", async () => {
    const p = await open(answer({
      printers: [], chosen: "Old receipt",
      stations: [station(7, "Grill", { printer: "Gone" }), station(9, "Bar", { printer: null })],
    }), { storage: { kv_lang: "en" }, plan: { test_print: [{ error: "unknown printer" }] } });
    try {
      assert.equal(await visible(p, "#empty"), true);
      assert.equal(await text(p, "#empty"),
        "No printer found on this PC. Connect your printer, set it up in the system's printer settings, then search again.");
      assert.deepEqual(await rowState(p, 7), { pick: "Gone", options: ["Not on this PC", "Gone — not found"],
        test: true, raw: false, rawOn: true, small: "80 mm", chip: null });
      assert.deepEqual(await rowState(p, 9), { pick: "", options: ["Not on this PC"],
        test: false, raw: false, rawOn: false, small: "80 mm", chip: null });
      assert.deepEqual(await p.page.$eval("#receipt", (s) => [s.value, [...s.options].map((o) => [o.value, o.textContent])]),
        ["Old receipt", [["", "Always show the print box"], ["Old receipt", "Old receipt — not found"]]]);
      assert.equal(await p.page.isEnabled("#test"), true);
      await p.page.click("#test");
      await waitMsg(p, "Did not print: unknown printer");
      assert.deepEqual(await p.calls("test_print"), [{ cmd: "test_print", args: { name: "Old receipt" } }]);
      assert.equal((await message(p)).cls, "pr-msg bad");
      // Choosing the none-entry turns the receipt test off.
      await p.page.selectOption("#receipt", "");
      assert.equal(await p.page.isDisabled("#test"), true);
    } finally {
      await p.close();
    }
  });

  test("paper, copies and the last-ticket chip, in both languages", async () => {
    const stations = [
      station(1, "A", {}),
      station(2, "B", { copies: 2 }),
      station(3, "C", { paper: 58, copies: 3, last: "09:12", last_ok: true }),
      station(4, "D", { last: "08:01", last_ok: false }),
    ];
    const want = {
      en: [["80 mm", null], ["80 mm · 2 copies", null], ["58 mm · 3 copies ✓ Last ticket 09:12", "pr-chip ok"],
        ["80 mm ✗ Last ticket 08:01", "pr-chip bad"]],
      bn: [["80 mm", null], ["80 mm · 2 কপি", null], ["58 mm · 3 কপি ✓ শেষ টিকিট 09:12", "pr-chip ok"],
        ["80 mm ✗ শেষ টিকিট 08:01", "pr-chip bad"]],
    };
    const p = await open(answer({ stations }));
    try {
      for (const lang of ["bn", "en"]) {
        await p.page.click(`.lang button[data-lang=${lang}]`);
        const got = [];
        for (const s of stations) {
          const r = await rowState(p, s.id);
          got.push([r.small, r.chip]);
        }
        assert.deepEqual(got, want[lang], lang);
      }
    } finally {
      await p.close();
    }
  });
});

describe("Save", () => {
  test("the two writes, their order and the messages", async () => {
    const two = [station(7, "Grill", { printer: "Kitchen" }), station(9, "Bar", { printer: "Receipt" })];
    const cases = [
      { name: "one station", answer: answer(), plan: {},
        calls: [["set_printer", { name: "Receipt" }], ["set_stations", { map: { 7: "Kitchen", 9: null } }]],
        msg: "Saved. This PC prints tickets for 1 station.", bn: "সংরক্ষণ হয়েছে। এই পিসি 1টি স্টেশনের টিকিট প্রিন্ট করবে।" },
      { name: "two stations", answer: answer({ stations: two }), plan: {},
        calls: [["set_printer", { name: "Receipt" }], ["set_stations", { map: { 7: "Kitchen", 9: "Receipt" } }]],
        msg: "Saved. This PC prints tickets for 2 stations." },
      { name: "none mapped, no receipt printer", answer: answer({ chosen: "", stations: [station(7, "Grill")] }), plan: {},
        calls: [["set_printer", { name: null }], ["set_stations", { map: { 7: null } }]], msg: "Saved.", bn: "সংরক্ষণ হয়েছে।" },
      { name: "signed out", answer: answer({ signed_in: false, stations: [] }), plan: {},
        calls: [["set_printer", { name: "Receipt" }]], msg: "Saved." },
      { name: "station fetch failed", answer: answer({ stations: [], stations_error: "timed out" }), plan: {},
        calls: [["set_printer", { name: "Receipt" }]], msg: "Saved." },
      { name: "set_printer fails", answer: answer(), plan: { set_printer: [{ error: "unknown printer" }] },
        calls: [["set_printer", { name: "Receipt" }]], msg: "Could not save: unknown printer", bad: true,
        bn: "সংরক্ষণ করা যায়নি: unknown printer" },
      { name: "set_stations fails", answer: answer(), plan: { set_stations: [{ error: "could not write printer.json" }] },
        calls: [["set_printer", { name: "Receipt" }], ["set_stations", { map: { 7: "Kitchen", 9: null } }]],
        msg: "Could not save: could not write printer.json", bad: true },
    ];
    for (const c of cases) {
      for (const lang of c.bn ? ["en", "bn"] : ["en"]) {
        const p = await open(c.answer, { storage: { kv_lang: lang }, plan: c.plan });
        try {
          await p.page.click("#save");
          const want = lang === "en" ? c.msg : c.bn;
          await waitMsg(p, want);
          assert.deepEqual((await saves(p)).map((x) => [x.cmd, x.args]), c.calls, c.name);
          // A saved choice reads the lists again and keeps its message in view; a failed one
          // leaves the page as it was.
          await p.page.waitForFunction((n) => window.__calls.filter((x) => x.cmd === "list_printers").length === n,
            c.bad ? 1 : 2);
          await p.page.waitForFunction(() => !document.getElementById("save").classList.contains("busy"));
          assert.deepEqual(await message(p), { text: want, cls: c.bad ? "pr-msg bad" : "pr-msg", hidden: false }, c.name);
        } finally {
          await p.close();
        }
      }
    }
  });

  test("one write at a time, a busy button, unsaved picks sent", async () => {
    const p = await open(answer(), { storage: { kv_lang: "en" },
      plan: { set_printer: [{ hold: true }], set_stations: [{ hold: true }] } });
    try {
      await p.page.selectOption(`${row(9)} select`, "Receipt");
      await p.page.selectOption("#receipt", "Kitchen");
      await p.page.click("#save");
      assert.equal(await p.page.getAttribute("#save", "class"), "go pr-save busy");
      // A second click on a busy button sends nothing more.
      await p.page.$eval("#save", (b) => b.click());
      assert.deepEqual((await saves(p)).map((x) => x.cmd), ["set_printer"]);
      await p.settle("set_printer", { value: null });
      await p.page.waitForFunction(() => window.__held.some((h) => h.cmd === "set_stations"));
      assert.deepEqual((await saves(p)).map((x) => [x.cmd, x.args]), [
        ["set_printer", { name: "Kitchen" }], ["set_stations", { map: { 7: "Kitchen", 9: "Receipt" } }]]);
      assert.equal(await p.page.getAttribute("#save", "class"), "go pr-save busy");
      await p.settle("set_stations", { value: null });
      await waitMsg(p, "Saved. This PC prints tickets for 2 stations.");
      assert.equal(await p.page.getAttribute("#save", "class"), "go pr-save");
    } finally {
      await p.close();
    }
  });
});

describe("direct thermal print", () => {
  test("turned on and off at once, with its messages", async () => {
    const cases = [
      { name: "on", answer: answer(), on: true,
        msg: "\"Kitchen\" now prints straight to the thermal head (darker, full width). Press \"Test\" once." },
      { name: "off", answer: answer({ raw: ["Kitchen"] }), on: false,
        msg: "\"Kitchen\" prints through the system's driver again." },
      { name: "off, Windows", answer: answer({ raw: ["Kitchen"] }), on: false, ua: WINDOWS_UA,
        msg: "\"Kitchen\" prints through the Windows driver again." },
      { name: "off, Bengali", answer: answer({ raw: ["Kitchen"] }), on: false, lang: "bn",
        msg: "\"Kitchen\" আবার সিস্টেমের ড্রাইভার দিয়ে প্রিন্ট করবে।" },
      { name: "off, Bengali, Windows", answer: answer({ raw: ["Kitchen"] }), on: false, lang: "bn", ua: WINDOWS_UA,
        msg: "\"Kitchen\" আবার Windows ড্রাইভার দিয়ে প্রিন্ট করবে।" },
      { name: "refused", answer: answer(), on: true, fail: "unknown printer", msg: "Could not change it: unknown printer" },
    ];
    for (const c of cases) {
      const p = await open(c.answer, { storage: { kv_lang: c.lang ?? "en" }, userAgent: c.ua ?? LINUX_UA,
        plan: { set_raw: [{ hold: true }] } });
      try {
        // An unsaved pick on the other row must survive the page being drawn again.
        await p.page.selectOption(`${row(9)} select`, "Receipt");
        await p.page.click(`${row(7)} .pr-raw input`);
        assert.deepEqual(await p.calls("set_raw"), [{ cmd: "set_raw", args: { name: "Kitchen", on: c.on } }], c.name);
        let r = await rowState(p, 7);
        assert.deepEqual([r.raw, r.rawOn], [c.on, false], `${c.name}: held while it is saved`);
        await p.settle("set_raw", c.fail ? { error: c.fail } : { value: null });
        await waitMsg(p, c.msg);
        r = await rowState(p, 7);
        assert.deepEqual([r.raw, r.rawOn], [c.fail ? !c.on : c.on, true], c.name);
        assert.equal((await message(p)).cls, c.fail ? "pr-msg bad" : "pr-msg", c.name);
        assert.equal((await rowState(p, 9)).pick, "Receipt", c.name);
        assert.deepEqual(await saves(p).then((s) => s.map((x) => x.cmd)), ["set_raw"], c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("the mark belongs to the printer, and needs one", async () => {
    const p = await open(answer({ stations: [station(7, "Grill", { printer: "Kitchen" }), station(9, "Bar")] }),
      { storage: { kv_lang: "en" } });
    try {
      assert.equal((await rowState(p, 9)).rawOn, false, "nothing picked");
      await p.page.selectOption(`${row(9)} select`, "Kitchen");
      assert.deepEqual(await rowState(p, 9).then((r) => [r.rawOn, r.test]), [true, true]);
      await p.page.click(`${row(7)} .pr-raw input`);
      await p.page.waitForFunction(() => !document.getElementById("msg").hidden);
      assert.equal((await rowState(p, 9)).raw, true, "the other station on the same printer is ticked too");
      await p.page.selectOption(`${row(9)} select`, "");
      assert.deepEqual(await rowState(p, 9).then((r) => [r.raw, r.rawOn, r.test]), [false, false, false]);
    } finally {
      await p.close();
    }
  });
});

describe("test buttons", () => {
  test("a station's test ticket: one call at a time, its messages", async () => {
    const cases = [
      { name: "printed", step: { value: null }, msg: "Test ticket for \"Grill\" sent to \"Kitchen\"." },
      { name: "printed, Bengali", lang: "bn", step: { value: null },
        msg: "\"Grill\"-এর টেস্ট টিকিট \"Kitchen\"-এ পাঠানো হয়েছে।" },
      { name: "failed", step: { error: "printer is stopped" }, msg: "Did not print: printer is stopped", bad: true },
      { name: "failed without a text", step: { error: null }, msg: "Did not print: ", bad: true },
    ];
    for (const c of cases) {
      const p = await open(answer({ stations: [station(7, "Grill", { printer: "Kitchen", paper: 58 })] }),
        { storage: { kv_lang: c.lang ?? "en" }, plan: { test_station: [{ hold: true }] } });
      try {
        const test = `${row(7)} .pr-test`;
        await p.page.click(test);
        assert.equal(await p.page.isDisabled(test), true, c.name);
        // The page drawn again while the ticket prints (a language switch) keeps the button held.
        await p.page.click(`.lang button[data-lang=${c.lang === "bn" ? "en" : "bn"}]`);
        await p.page.click(`.lang button[data-lang=${c.lang ?? "en"}]`);
        assert.equal(await p.page.isDisabled(test), true, c.name);
        await p.page.$eval(test, (b) => b.click());
        assert.deepEqual(await p.calls("test_station"),
          [{ cmd: "test_station", args: { name: "Kitchen", station: "Grill", paper: 58 } }], c.name);
        await p.settle("test_station", c.step);
        await waitMsg(p, c.msg);
        assert.equal((await message(p)).cls, c.bad ? "pr-msg bad" : "pr-msg", c.name);
        assert.equal(await p.page.isEnabled(test), true, c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("the test receipt: its slip, one call at a time, its messages", async () => {
    const cases = [
      { name: "English", lang: "en", step: { value: null }, msg: "Test receipt sent. Check the printer.",
        time: "01/03/2025, 09:00:01" },
      { name: "Bengali", lang: "bn", step: { value: null }, msg: "টেস্ট রসিদ পাঠানো হয়েছে। প্রিন্টার দেখুন।",
        time: new Date("2025-03-01T09:00:01Z").toLocaleString("bn-BD", { timeZone: "UTC" }) },
      { name: "failed", lang: "bn", step: { error: "timed out" }, msg: "প্রিন্ট হয়নি: timed out", bad: true },
    ];
    for (const c of cases) {
      const p = await open(answer(), { storage: { kv_lang: c.lang }, timezoneId: "UTC",
        plan: { test_print: [{ hold: true }] } });
      try {
        await p.page.click("#test");
        assert.equal(await p.page.isDisabled("#test"), true, c.name);
        await p.page.click(`.lang button[data-lang=${c.lang === "bn" ? "en" : "bn"}]`);
        await p.page.click(`.lang button[data-lang=${c.lang}]`);
        assert.equal(await p.page.isDisabled("#test"), true, c.name);
        await p.page.$eval("#test", (b) => b.click());
        assert.deepEqual(await p.calls("test_print"), [{ cmd: "test_print", args: { name: "Receipt" } }], c.name);
        assert.equal(await text(p, "#slipPrinter"), "Receipt", c.name);
        if (c.time) assert.equal(await text(p, "#slipTime"), c.time, c.name);
        await p.settle("test_print", c.step);
        await waitMsg(p, c.msg);
        assert.equal((await message(p)).cls, c.bad ? "pr-msg bad" : "pr-msg", c.name);
        assert.equal(await p.page.isEnabled("#test"), true, c.name);
      } finally {
        await p.close();
      }
    }
  });
});

describe("language", () => {
  const TEXTS = [
    ["প্রিন্টার", "Printers"],
    ["এই কম্পিউটারে কোন কাগজ কোন প্রিন্টারে যাবে, একবার বেছে নিন।", "Choose once which printer on this computer prints what."],
    ["কিচেন টিকিট (KOT)", "Kitchen tickets (KOT)"],
    ["অর্ডার রান্না শুরু হলেই টিকিট নিজে নিজে প্রিন্ট হয়, অ্যাপ ট্রে-তে থাকলেও।",
      "Tickets print by themselves as soon as an order starts cooking, even with the app in the tray."],
    ["বিলের রসিদ", "Bill receipts"],
    ["বিল প্রিন্ট করলে কোনো প্রশ্ন ছাড়াই এই প্রিন্টারে যাবে।", "Printing a bill goes straight to this printer, no questions asked."],
    ["রসিদ প্রিন্টার", "Receipt printer"],
    ["টেস্ট", "Test"],
    ["আবার খুঁজুন", "Search again"],
    ["সংরক্ষণ করুন", "Save"],
    ["কাগজের মাপ (৮০/৫৮ মিমি), কপি আর কোন খাবার কোন স্টেশনে যাবে: ওয়েবসাইটের রেস্টুরেন্ট QR → প্রিন্টার পাতায়। A4 ইনভয়েস আগের মতোই প্রিন্টের ঘর দেখাবে।",
      "Paper size (80/58 mm), copies and which dish goes to which station: on the website, Restaurant QR → Printers. A4 invoices still show the normal print box."],
    ["টেস্ট রসিদ", "Test receipt"],
    ["প্রিন্টার ঠিক আছে ✓", "Printer works ✓"],
  ];
  const NO_PRINTER = {
    linux: ["এই পিসিতে কোনো প্রিন্টার পাওয়া যায়নি। প্রিন্টার লাগিয়ে সিস্টেমের প্রিন্টার সেটিংসে চালু করুন, তারপর আবার খুঁজুন।",
      "No printer found on this PC. Connect your printer, set it up in the system's printer settings, then search again."],
    windows: ["এই পিসিতে কোনো প্রিন্টার পাওয়া যায়নি। প্রিন্টার লাগিয়ে Windows-এ চালু করুন, তারপর আবার খুঁজুন।",
      "No printer found on this PC. Connect your printer, set it up in Windows, then search again."],
  };
  const ROW = {
    bn: ["এই পিসি প্রিন্ট করবে না", "টেস্ট", "গাঢ় থার্মাল প্রিন্ট (ESC/POS, সরাসরি প্রিন্টারে)",
      "শুধু রসিদ/থার্মাল প্রিন্টারের জন্য। সাধারণ অফিস প্রিন্টারে চালু করবেন না।", "সবসময় প্রিন্টের ঘর দেখান"],
    en: ["Not on this PC", "Test", "Dark thermal print (ESC/POS, straight to the printer)",
      "Only for receipt (thermal) printers. Do not turn on for an office printer.", "Always show the print box"],
  };
  const rowTexts = (p) => p.page.evaluate(() => {
    const r = document.querySelector("#stations .pr-row");
    return [r.querySelector("select").options[0].textContent, r.querySelector(".pr-test").textContent,
      r.querySelector(".pr-raw").textContent, r.querySelector(".pr-raw").title,
      document.getElementById("receipt").options[0].textContent];
  });

  test("every text in both languages, Bengali first, the no-printer text by platform", async () => {
    for (const platform of ["linux", "windows"]) {
      const p = await open(answer({ printers: [], chosen: "", stations: [station(7, "Grill")] }),
        { userAgent: platform === "windows" ? WINDOWS_UA : LINUX_UA });
      try {
        assert.equal(await p.page.title(), "Kelvora — প্রিন্টার");
        assert.equal(await p.page.getAttribute("html", "lang"), "bn");
        assert.deepEqual(await p.calls("set_lang"), [{ cmd: "set_lang", args: { lang: "bn" } }]);
        const shown = () => p.page.$$eval("[data-bn]", (els) => els.map((e) => [e.dataset.bn, e.dataset.en, e.textContent]));
        const all = [...TEXTS, NO_PRINTER[platform]];
        for (const [lang, i] of [["bn", 0], ["en", 1]]) {
          if (lang === "en") await p.page.click(".lang button[data-lang=en]");
          const got = await shown();
          for (const t of all) {
            assert.ok(got.some(([b, e, x]) => b === t[0] && e === t[1] && x === t[i]), `${t[1]} is missing`);
          }
          assert.equal(got.length, all.length, "no text without its pair in the table");
          assert.equal(await text(p, "#empty"), NO_PRINTER[platform][i], platform);
          assert.deepEqual(await rowTexts(p), ROW[lang], lang);
          assert.equal(await p.page.getAttribute("html", "lang"), lang);
          assert.deepEqual(await p.page.$$eval(".lang button", (bs) => bs.map((b) => [b.dataset.lang, b.className])),
            [["bn", lang === "bn" ? "on" : ""], ["en", lang === "en" ? "on" : ""]]);
        }
        assert.deepEqual((await p.calls("set_lang")).map((c) => c.args.lang), ["bn", "en"]);
        assert.equal(await p.page.getAttribute(".lang", "aria-label"), "Language");
        assert.equal(await p.page.getAttribute(".pr-card", "aria-labelledby"), "prh");
        assert.equal(await p.page.getAttribute(".pr-slip", "aria-hidden"), "true");
        assert.deepEqual(await p.page.$eval("#msg", (m) => [m.getAttribute("role"), m.getAttribute("aria-live")]),
          ["status", "polite"]);
        assert.deepEqual(p.errors, [], "no script error and nothing the content policy refused");
      } finally {
        await p.close();
      }
    }
  });

  test("one choice shared with the local screens, and a message follows the switch", async () => {
    const login = await openPage(browser, "index.html", { hash: "#login" });
    await login.page.click(".lang button[data-lang=en]");
    const p = await openPage(browser, "printer.html", { context: login.context,
      plan: { list_printers: [{ value: answer() }], set_printer: [{ error: "disk full" }] } });
    try {
      await settled(p);
      assert.equal(await p.page.getAttribute("html", "lang"), "en");
      assert.deepEqual(await p.calls("set_lang"), [{ cmd: "set_lang", args: { lang: "en" } }]);
      assert.equal(await text(p, "#kh"), "Kitchen tickets (KOT)");
      await p.page.click("#save");
      await waitMsg(p, "Could not save: disk full");
      await p.page.click(".lang button[data-lang=bn]");
      assert.equal(await p.page.evaluate(() => localStorage.getItem("kv_lang")), "bn");
      assert.deepEqual(await message(p), { text: "সংরক্ষণ করা যায়নি: disk full", cls: "pr-msg bad", hidden: false });
      const back = await openPage(browser, "index.html", { hash: "#login", context: login.context });
      assert.equal(await text(back, "#lh"), "স্বাগতম");
      await back.page.close();
    } finally {
      await p.page.close();
      await login.close();
    }
  });
});

describe("loads", () => {
  test("an older list answered after a newer one is not shown", async () => {
    const p = await open([{ hold: true }], { storage: { kv_lang: "en" } });
    try {
      await p.page.click("#refresh");
      assert.equal((await p.calls("list_printers")).length, 2);
      // The newer answer first, then the older one, late and with no stations.
      await p.page.evaluate((a) => window.__held.pop().resolve(a), answer());
      await p.page.waitForSelector(row(9));
      await p.settle("list_printers", { value: answer({ stations: [] }) });
      await p.page.evaluate(() => Promise.resolve());
      assert.equal(await p.page.locator("#stations .pr-row").count(), 2);
      assert.equal(await visible(p, "#stEmpty"), false);
    } finally {
      await p.close();
    }
  });
});

describe("layout", () => {
  const box = (p, sel) => p.page.$eval(sel, (e) => {
    const r = e.getBoundingClientRect();
    return { x: Math.round(r.x), y: Math.round(r.y), w: Math.round(r.width), h: Math.round(r.height) };
  });

  test("rows: three columns, and two under 480 px", async () => {
    for (const width of [600, 420]) {
      const p = await open(answer(), { storage: { kv_lang: "en" }, viewport: { width, height: 760 } });
      try {
        const [rowBox, name, select, test, raw] = await Promise.all([row(7), `${row(7)} .pr-st`,
          `${row(7)} select`, `${row(7)} .pr-test`, `${row(7)} .pr-raw`].map((s) => box(p, s)));
        if (width > 480) {
          assert.ok(name.y < select.y + select.h && select.y < name.y + name.h, "name beside the selector");
          assert.equal(raw.x, select.x, "the raw box starts under the selector");
        } else {
          assert.equal(name.w, rowBox.w, "the name on its own line");
          assert.ok(select.y >= name.y + name.h, "the selector below the name");
          assert.equal(select.x, rowBox.x);
          assert.equal(raw.x, rowBox.x, "the raw box across the row");
        }
        assert.equal(test.y, select.y, `${width}: Test beside the selector`);
        assert.equal(raw.w + raw.x, test.x + test.w, `${width}: the raw box reaches the row's end`);
        // The page scrolls when it does not fit.
        assert.equal(await p.page.$eval("body", (b) => getComputedStyle(b).overflowY), "auto");
      } finally {
        await p.close();
      }
    }
  });

  test("printed, only the test receipt shows, 72 mm wide; on screen it is not shown", async () => {
    for (const scheme of ["light", "dark"]) {
      const p = await open(answer(), { storage: { kv_lang: "en" }, colorScheme: scheme });
      try {
        assert.equal(await visible(p, ".pr-slip"), false);
        assert.equal(await p.page.$eval(".pr-card", (c) => getComputedStyle(c).backgroundColor),
          scheme === "dark" ? "rgb(17, 24, 39)" : "rgb(255, 255, 255)");
        await p.page.emulateMedia({ media: "print" });
        const shown = await p.page.evaluate(() => [...document.body.querySelectorAll("*")]
          .filter((e) => e.tagName !== "SCRIPT" && e.getClientRects().length > 0 && !e.closest(".pr-slip"))
          .map((e) => e.id || e.className));
        assert.deepEqual(shown, [], scheme);
        const slip = await p.page.$eval(".pr-slip", (s) => {
          const cs = getComputedStyle(s);
          return { w: s.getBoundingClientRect().width, color: cs.color, align: cs.textAlign, font: cs.fontFamily,
            size: cs.fontSize, text: s.innerText.split("\n").filter(Boolean),
            brand: getComputedStyle(s.querySelector(".pr-brand")).fontSize,
            body: getComputedStyle(document.body).backgroundColor };
        });
        assert.ok(Math.abs(slip.w - (72 * 96) / 25.4) < 0.5, `72 mm wide, got ${slip.w}px`);
        assert.deepEqual([slip.color, slip.align, slip.size, slip.brand, slip.body],
          ["rgb(0, 0, 0)", "center", "13px", "18px", "rgb(255, 255, 255)"], scheme);
        assert.equal(slip.font, 'Consolas, "Courier New", monospace');
        assert.deepEqual(slip.text, ["kelvora", "-".repeat(30), "Test receipt", "-".repeat(30), "Printer works ✓"]);
      } finally {
        await p.close();
      }
    }
  });
});
