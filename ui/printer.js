"use strict";
// The Printers window: which printer of this PC prints each kitchen station's tickets and the
// bill receipts. The page reaches the application only through `bridge`; opened in an ordinary
// browser, every call fails at once with "no app".
(() => {
  // Where the application runs on Windows, the texts about the printer driver name Windows;
  // anywhere else they speak of the system's own printer settings.
  const onWindows = /Windows/.test(navigator.userAgent);
  const TEXT = {
    listFailed: { bn: "প্রিন্টারের তালিকা আনা যায়নি।", en: "Could not read the printer list." },
    noKitchen: {
      bn: "কিচেন টিকিট নিজে নিজে প্রিন্ট হয় Windows কম্পিউটার থেকে। এই Mac-এ বিল প্রিন্টের ঘর দেখাবে।",
      en: "Kitchen tickets print by themselves from a Windows computer. On this Mac bills show the print box.",
    },
    signIn: { bn: "স্টেশন দেখতে আগে Kelvora-এ লগইন করুন।", en: "Sign in to Kelvora first to see your stations." },
    stationsFailed: {
      bn: "স্টেশনের তালিকা আনা যায়নি (ইন্টারনেট দেখুন)।",
      en: "Could not load your stations (check the internet).",
    },
    tryAgain: { bn: "আবার চেষ্টা", en: "Try again" },
    noStations: {
      bn: "এখনও কোনো প্রিন্ট স্টেশন নেই। ওয়েবসাইটে রেস্টুরেন্ট QR → প্রিন্টার পাতায় \"প্রিন্টিং চালু করুন\" চাপুন, তারপর এখানে আবার খুঁজুন।",
      en: "No print stations yet. On the website open Restaurant QR → Printers and turn printing on, then search again here.",
    },
    alwaysAsk: { bn: "সবসময় প্রিন্টের ঘর দেখান", en: "Always show the print box" },
    notHere: { bn: "এই পিসি প্রিন্ট করবে না", en: "Not on this PC" },
    notFound: { bn: "পাওয়া যাচ্ছে না", en: "not found" },
    copies: { bn: "কপি", en: "copies" },
    lastTicket: { bn: "শেষ টিকিট ", en: "Last ticket " },
    test: { bn: "টেস্ট", en: "Test" },
    raw: {
      bn: "গাঢ় থার্মাল প্রিন্ট (ESC/POS, সরাসরি প্রিন্টারে)",
      en: "Dark thermal print (ESC/POS, straight to the printer)",
    },
    rawHint: {
      bn: "শুধু রসিদ/থার্মাল প্রিন্টারের জন্য। সাধারণ অফিস প্রিন্টারে চালু করবেন না।",
      en: "Only for receipt (thermal) printers. Do not turn on for an office printer.",
    },
    rawOn: {
      bn: "\"{printer}\" এখন সরাসরি থার্মাল প্রিন্ট করবে (গাঢ়, পুরো চওড়া)। একবার \"টেস্ট\" চাপুন।",
      en: "\"{printer}\" now prints straight to the thermal head (darker, full width). Press \"Test\" once.",
    },
    rawOff: onWindows
      ? { bn: "\"{printer}\" আবার Windows ড্রাইভার দিয়ে প্রিন্ট করবে।", en: "\"{printer}\" prints through the Windows driver again." }
      : { bn: "\"{printer}\" আবার সিস্টেমের ড্রাইভার দিয়ে প্রিন্ট করবে।", en: "\"{printer}\" prints through the system's driver again." },
    rawFailed: { bn: "বদলানো যায়নি: ", en: "Could not change it: " },
    noPrinter: onWindows
      ? {
          bn: "এই পিসিতে কোনো প্রিন্টার পাওয়া যায়নি। প্রিন্টার লাগিয়ে Windows-এ চালু করুন, তারপর আবার খুঁজুন।",
          en: "No printer found on this PC. Connect your printer, set it up in Windows, then search again.",
        }
      : {
          bn: "এই পিসিতে কোনো প্রিন্টার পাওয়া যায়নি। প্রিন্টার লাগিয়ে সিস্টেমের প্রিন্টার সেটিংসে চালু করুন, তারপর আবার খুঁজুন।",
          en: "No printer found on this PC. Connect your printer, set it up in the system's printer settings, then search again.",
        },
    ticketSent: {
      bn: "\"{station}\"-এর টেস্ট টিকিট \"{printer}\"-এ পাঠানো হয়েছে।",
      en: "Test ticket for \"{station}\" sent to \"{printer}\".",
    },
    receiptSent: { bn: "টেস্ট রসিদ পাঠানো হয়েছে। প্রিন্টার দেখুন।", en: "Test receipt sent. Check the printer." },
    notPrinted: { bn: "প্রিন্ট হয়নি: ", en: "Did not print: " },
    saved: { bn: "সংরক্ষণ হয়েছে।", en: "Saved." },
    savedOne: {
      bn: "সংরক্ষণ হয়েছে। এই পিসি {n}টি স্টেশনের টিকিট প্রিন্ট করবে।",
      en: "Saved. This PC prints tickets for {n} station.",
    },
    savedMany: {
      bn: "সংরক্ষণ হয়েছে। এই পিসি {n}টি স্টেশনের টিকিট প্রিন্ট করবে।",
      en: "Saved. This PC prints tickets for {n} stations.",
    },
    saveFailed: { bn: "সংরক্ষণ করা যায়নি: ", en: "Could not save: " },
  };

  const $ = (id) => document.getElementById(id);
  const stationList = $("stations");
  const stationNote = $("stEmpty");
  const receiptTest = $("test");
  const saveButton = $("save");
  const msg = $("msg");

  let lang = "bn";
  let data = null;
  let pick = {};
  let receipt = null;
  // Calls in flight. The page is rebuilt while they run (a raw mark saved, a language switch,
  // a reload): the rebuilt controls must stay held until their own call has answered.
  const stationTests = new Set();
  const rawChanges = new Map(); // printer → the mark asked for
  let receiptTesting = false;
  let loads = 0;
  // The message on show, in both languages, so that a language switch translates it too.
  let shown = null;
  // Brings each station row's controls in line with the page state without rebuilding them.
  let rowSettlers = [];

  function invoke(cmd, args) {
    const bridge = window.bridge;
    if (!bridge || typeof bridge.invoke !== "function") return Promise.reject(new Error("no app"));
    try {
      return Promise.resolve(bridge.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function errorText(e) {
    if (typeof e === "string") return e;
    if (e && typeof e.message === "string") return e.message;
    return "";
  }

  function fill(text, values) {
    return text.replace(/\{(\w+)\}/g, (whole, key) => (key in values ? String(values[key]) : whole));
  }

  // A pair of texts with the same values put in; `suffix` (an error's own text) follows both.
  function pair(entry, values = {}, suffix = "") {
    return { bn: fill(entry.bn, values) + suffix, en: fill(entry.en, values) + suffix };
  }

  function storedLang() {
    try {
      return localStorage.getItem("kv_lang");
    } catch {
      return null;
    }
  }

  function showMessage(texts, bad) {
    shown = { texts, bad };
    msg.textContent = texts[lang];
    msg.className = bad ? "pr-msg bad" : "pr-msg";
    msg.hidden = false;
  }

  function hideMessage() {
    shown = null;
    msg.hidden = true;
  }

  function setLang(value) {
    lang = value === "en" ? "en" : "bn";
    document.documentElement.lang = lang;
    for (const el of document.querySelectorAll("[data-bn]")) {
      el.textContent = el.getAttribute(lang === "en" ? "data-en" : "data-bn");
    }
    for (const b of document.querySelectorAll(".lang button")) {
      b.classList.toggle("on", b.dataset.lang === lang);
    }
    try {
      localStorage.setItem("kv_lang", lang);
    } catch {}
    invoke("set_lang", { lang }).catch(() => {});
    if (shown) showMessage(shown.texts, shown.bad);
    render();
  }

  function element(tag, className, text) {
    const el = document.createElement(tag);
    if (className) el.className = className;
    if (text !== undefined) el.textContent = text;
    return el;
  }

  // A selector of this PC's printers. A saved printer that is no longer installed stays listed
  // and selected, marked as not found, so that nobody loses track of what was chosen.
  function printerSelect(current, noneLabel, onPick) {
    const select = element("select", "pr-sel");
    select.append(new Option(noneLabel, ""));
    for (const name of data.printers) select.append(new Option(name, name));
    if (current && !data.printers.includes(current)) {
      select.append(new Option(current + " — " + TEXT.notFound[lang], current));
    }
    select.value = current || "";
    select.addEventListener("change", () => onPick(select.value === "" ? null : select.value));
    return select;
  }

  function showNote(entry, withRetry) {
    stationNote.append(element("span", "", entry[lang]));
    if (withRetry) {
      const retry = element("button", "pr-link", TEXT.tryAgain[lang]);
      retry.type = "button";
      retry.addEventListener("click", load);
      stationNote.append(retry);
    }
    stationNote.hidden = false;
  }

  function stationRow(station) {
    const id = String(station.id);
    const row = element("div", "pr-row");
    row.dataset.station = id;

    const nameBlock = element("div", "pr-st");
    nameBlock.append(element("div", "pr-stn", station.name));
    const small = element("div", "pr-sm", station.paper + " mm");
    if (station.copies > 1) small.append(" · " + station.copies + " " + TEXT.copies[lang]);
    if (station.last != null) {
      const ok = station.last_ok !== false;
      small.append(" ");
      small.append(element("span", "pr-chip " + (ok ? "ok" : "bad"),
        (ok ? "✓ " : "✗ ") + TEXT.lastTicket[lang] + station.last));
    }
    nameBlock.append(small);

    const test = element("button", "pr-ghost pr-test", TEXT.test[lang]);
    test.type = "button";
    const rawLabel = element("label", "pr-raw");
    rawLabel.title = TEXT.rawHint[lang];
    const box = element("input");
    box.type = "checkbox";
    rawLabel.append(box, element("span", "", TEXT.raw[lang]));

    const settle = () => {
      const printer = pick[id];
      test.disabled = !printer || stationTests.has(id);
      // While its change runs, a box shows what the user asked for.
      box.checked = !!printer && (rawChanges.has(printer) ? rawChanges.get(printer) : data.raw.includes(printer));
      box.disabled = !printer || data.windows === false || rawChanges.has(printer);
      rawLabel.classList.toggle("off", box.disabled);
    };
    const select = printerSelect(pick[id], TEXT.notHere[lang], (printer) => {
      pick[id] = printer;
      settle();
    });
    select.setAttribute("aria-label", station.name);
    test.addEventListener("click", () => testStation(station));
    box.addEventListener("change", () => setRaw(pick[id], box.checked));
    settle();
    rowSettlers.push(settle);

    row.append(nameBlock, select, test, rawLabel);
    return row;
  }

  function settleRows() {
    for (const settle of rowSettlers) settle();
  }

  function renderStations() {
    stationList.replaceChildren();
    rowSettlers = [];
    stationNote.replaceChildren();
    stationNote.hidden = true;
    if (data.windows === false) return showNote(TEXT.noKitchen, false);
    if (data.signed_in === false) return showNote(TEXT.signIn, false);
    if (data.stations_error != null) return showNote(TEXT.stationsFailed, true);
    if (data.stations.length === 0) return showNote(TEXT.noStations, false);
    for (const station of data.stations) stationList.append(stationRow(station));
  }

  function renderReceipt() {
    const select = printerSelect(receipt, TEXT.alwaysAsk[lang], (printer) => {
      receipt = printer;
      receiptTest.disabled = !receipt || receiptTesting;
    });
    select.id = "receipt";
    $("receipt").replaceWith(select);
    receiptTest.disabled = !receipt || receiptTesting;
  }

  function render() {
    if (!data) return;
    renderStations();
    renderReceipt();
    $("empty").hidden = data.printers.length !== 0;
  }

  // Keeps only what the page can use, so that a short or odd answer shows as "nothing there"
  // rather than breaking the page.
  function accept(answer) {
    const a = answer && typeof answer === "object" ? answer : {};
    const texts = (list) => (Array.isArray(list) ? list.filter((x) => typeof x === "string") : []);
    return {
      printers: texts(a.printers),
      chosen: typeof a.chosen === "string" ? a.chosen : null,
      raw: texts(a.raw),
      windows: a.windows !== false,
      signed_in: a.signed_in !== false,
      stations: Array.isArray(a.stations) ? a.stations.filter((s) => s && typeof s === "object") : [],
      stations_error: typeof a.stations_error === "string" ? a.stations_error : null,
    };
  }

  function load(afterSave) {
    if (afterSave !== true) hideMessage();
    const mine = ++loads;
    return invoke("list_printers").then(
      (answer) => {
        // An older answer that arrives after a newer one must not bring its stale lists back.
        if (mine !== loads) return;
        data = accept(answer);
        receipt = data.chosen || null;
        pick = {};
        for (const s of data.stations) pick[String(s.id)] = typeof s.printer === "string" && s.printer ? s.printer : null;
        render();
      },
      () => {
        if (mine !== loads) return;
        showMessage(TEXT.listFailed, true);
      },
    );
  }

  function testStation(station) {
    const id = String(station.id);
    const printer = pick[id];
    if (!printer || stationTests.has(id)) return;
    stationTests.add(id);
    settleRows();
    invoke("test_station", { name: printer, station: station.name, paper: station.paper })
      .then(
        () => showMessage(pair(TEXT.ticketSent, { station: station.name, printer }), false),
        (e) => showMessage(pair(TEXT.notPrinted, {}, errorText(e)), true),
      )
      .finally(() => {
        stationTests.delete(id);
        settleRows();
      });
  }

  function setRaw(printer, on) {
    if (!printer || rawChanges.has(printer)) return;
    rawChanges.set(printer, on);
    settleRows();
    invoke("set_raw", { name: printer, on }).then(
      () => {
        rawChanges.delete(printer);
        data.raw = data.raw.filter((name) => name !== printer);
        if (on) data.raw.push(printer);
        showMessage(pair(on ? TEXT.rawOn : TEXT.rawOff, { printer }), false);
        render();
      },
      (e) => {
        rawChanges.delete(printer);
        showMessage(pair(TEXT.rawFailed, {}, errorText(e)), true);
        // The box goes back to the mark the application still holds.
        render();
      },
    );
  }

  function testReceipt() {
    if (!receipt || receiptTesting) return;
    const printer = receipt;
    $("slipPrinter").textContent = printer;
    $("slipTime").textContent = new Date().toLocaleString(lang === "en" ? "en-GB" : "bn-BD");
    receiptTesting = true;
    receiptTest.disabled = true;
    invoke("test_print", { name: printer })
      .then(
        () => showMessage(TEXT.receiptSent, false),
        (e) => showMessage(pair(TEXT.notPrinted, {}, errorText(e)), true),
      )
      .finally(() => {
        receiptTesting = false;
        receiptTest.disabled = !receipt;
      });
  }

  // The two writes go one after the other: both rewrite the same settings file.
  async function save() {
    if (!data || saveButton.classList.contains("busy")) return;
    saveButton.classList.add("busy");
    const map = {};
    for (const s of data.stations) map[String(s.id)] = pick[String(s.id)] || null;
    const withStations = data.signed_in && data.stations.length > 0;
    try {
      await invoke("set_printer", { name: receipt });
      if (withStations) await invoke("set_stations", { map });
    } catch (e) {
      showMessage(pair(TEXT.saveFailed, {}, errorText(e)), true);
      saveButton.classList.remove("busy");
      return;
    }
    const n = withStations ? Object.values(map).filter((printer) => printer !== null).length : 0;
    showMessage(n === 0 ? TEXT.saved : pair(n === 1 ? TEXT.savedOne : TEXT.savedMany, { n }), false);
    saveButton.classList.remove("busy");
    load(true);
  }

  for (const b of document.querySelectorAll(".lang button")) {
    b.addEventListener("click", () => setLang(b.dataset.lang));
  }
  $("refresh").addEventListener("click", () => load());
  saveButton.addEventListener("click", save);
  receiptTest.addEventListener("click", testReceipt);

  $("empty").dataset.bn = TEXT.noPrinter.bn;
  $("empty").dataset.en = TEXT.noPrinter.en;
  setLang(storedLang() || "bn");
  load();
})();
