// The ticket page's cases and checks, shared by the runs in Chromium and in WebKitGTK (the
// application's own ticket page under Xvfb). An engine is { name, call(fn, arg) }: call runs the
// self-contained page function fn with the JSON argument arg in the ticket page and resolves with
// its JSON result.
import assert from "node:assert/strict";
import { it } from "node:test";

const PX_PER_MM = 96 / 25.4;

// ---- page-side functions: sent to the page as source, so they use nothing from this module ------

export function pageWatchPolicy() {
  window.__kvViolations = window.__kvViolations || [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__kvViolations.push(e.violatedDirective + " " + e.blockedURI));
  return true;
}

export function pageViolations() {
  return window.__kvViolations || [];
}

export function pageLayout(arg) {
  const t = document.getElementById("t");
  t.removeAttribute("style");
  const ok = "job" in arg ? window.kvTicket(arg.job) : window.kvTicket();
  const describeNode = (n) =>
    n.nodeType === 1
      ? { tag: n.localName, cls: n.getAttribute("class") || "", text: n.textContent }
      : { tag: "#text", cls: "", text: n.textContent };
  // How far any laid-out text reaches past the ticket's content box, left or right, in CSS pixels.
  const box = t.getBoundingClientRect();
  const style = getComputedStyle(t);
  const left = box.left + parseFloat(style.paddingLeft);
  const right = box.right - parseFloat(style.paddingRight);
  let overflow = 0;
  const walk = document.createTreeWalker(t, NodeFilter.SHOW_TEXT);
  for (let n = walk.nextNode(); n; n = walk.nextNode()) {
    const range = document.createRange();
    range.selectNodeContents(n);
    for (const r of range.getClientRects()) {
      if (r.width === 0) continue;
      overflow = Math.max(overflow, r.right - right, left - r.left);
    }
  }
  return {
    ok,
    overflow,
    cls: t.className,
    width: t.getBoundingClientRect().width,
    fontSize: getComputedStyle(t).fontSize,
    elements: Array.from(t.querySelectorAll("*"), (e) => e.localName),
    blocks: Array.from(t.childNodes, (b) => Object.assign(describeNode(b), {
      kids: Array.from(b.childNodes, describeNode),
    })),
  };
}

export function pageStyles(arg) {
  const t = document.getElementById("t");
  t.removeAttribute("style");
  window.kvTicket(arg.job);
  const out = {};
  for (const [sel, prop] of arg.probes) {
    const el = sel === "#t" ? t : t.querySelector(sel);
    out[sel + " " + prop] = el ? getComputedStyle(el).getPropertyValue(prop) : "(no element)";
  }
  return out;
}

// Lays out a job (or draws plain bars of exact CSS-pixel heights into the ticket element), runs
// kvRaster and hands back its bytes together with the very pixels it read from its canvas.
export async function pageRaster(arg) {
  const t = document.getElementById("t");
  t.removeAttribute("style");
  if (arg.fresh) {
    t.removeAttribute("class");
    t.replaceChildren();
  }
  if ("job" in arg) window.kvTicket(arg.job);
  if (arg.bars) {
    t.className = "t";
    t.replaceChildren();
    t.style.width = arg.bars.width + "px";
    t.style.padding = "0";
    for (const [height, colour] of arg.bars.segments) {
      const bar = document.createElement("div");
      bar.style.height = height + "px";
      bar.style.background = colour;
      t.appendChild(bar);
    }
  }
  const b64 = (u8) => {
    let s = "";
    for (let i = 0; i < u8.length; i += 0x8000) {
      s += String.fromCharCode.apply(null, u8.subarray(i, i + 0x8000));
    }
    return btoa(s);
  };
  const box = t.getBoundingClientRect();
  const proto = CanvasRenderingContext2D.prototype;
  const original = proto.getImageData;
  const originalDraw = proto.drawImage;
  let seen = null;
  let drawn = 0;
  proto.drawImage = function (...a) {
    drawn++;
    return originalDraw.apply(this, a);
  };
  proto.getImageData = function (...a) {
    let img = original.apply(this, a);
    // An engine that could not give the canvas its memory reads back transparent black, in
    // whole or in part; `broken` plays that engine.
    if (arg.broken === "all") img = new ImageData(img.width, img.height);
    if (arg.broken === "one") img.data[4 * (img.width * (img.height >> 1) + 3) + 3] = 0;
    if (!arg.summary) seen = { width: img.width, height: img.height, data: b64(new Uint8Array(img.data)) };
    return img;
  };
  const out = { box: { width: box.width, height: Math.max(box.height, t.scrollHeight) } };
  try {
    const bytes = await window.kvRaster(arg.dots);
    out.plainArray = Array.isArray(bytes);
    out.allBytes = bytes.every((v) => Number.isInteger(v) && v >= 0 && v <= 255);
    if (arg.summary) {
      out.length = bytes.length;
      out.head = bytes.slice(0, 2 + 8 + 72);
      out.tail = bytes.slice(-(72 + 7));
    } else {
      out.bytes = b64(Uint8Array.from(bytes));
    }
  } catch (e) {
    out.error = e && e.message !== undefined ? e.message : String(e);
  } finally {
    proto.getImageData = original;
    proto.drawImage = originalDraw;
  }
  out.pixels = seen;
  out.drawn = drawn;
  return out;
}

// ---- the independent encoder --------------------------------------------------------------------

// Encodes RGBA pixels the way an ESC/POS thermal printer wants them, written apart from the page's
// own code: a dot prints when 299 R + 587 G + 114 B is below 190000.
export function independentEscPos(rgba, width, height) {
  const dotIsBlack = (x, y) => {
    const at = 4 * (y * width + x);
    return 299 * rgba[at] + 587 * rgba[at + 1] + 114 * rgba[at + 2] < 190000;
  };
  const rows = [];
  for (let y = 0; y < height; y++) {
    const row = Buffer.alloc(width / 8);
    for (let x = 0; x < width; x++) {
      if (dotIsBlack(x, y)) row[Math.floor(x / 8)] += 2 ** (7 - (x % 8));
    }
    rows.push(row);
  }
  while (rows.length && rows[rows.length - 1].every((b) => b === 0)) rows.pop();
  if (!rows.length) return null;
  const parts = [Buffer.from("1b40", "hex")];
  for (let first = 0; first < rows.length; first += 256) {
    const band = rows.slice(first, first + 256);
    const head = Buffer.from([0x1d, 0x76, 0x30, 0x00, 0, 0, 0, 0]);
    head.writeUInt16LE(width / 8, 4);
    head.writeUInt16LE(band.length, 6);
    parts.push(head, ...band);
  }
  parts.push(Buffer.from("1b6405", "hex"), Buffer.from("1d564200", "hex"));
  return Buffer.concat(parts);
}

// Reads a byte stream back into its bands; throws when it is not ESC @, GS v 0 bands, ESC d 5,
// GS V 66 0.
export function parseEscPos(buf) {
  assert.deepEqual([...buf.subarray(0, 2)], [0x1b, 0x40], "starts with ESC @");
  const bands = [];
  let at = 2;
  while (buf[at] === 0x1d && buf[at + 1] === 0x76) {
    assert.deepEqual([...buf.subarray(at, at + 4)], [0x1d, 0x76, 0x30, 0x00], "GS v 0, mode 0");
    const bytesPerRow = buf.readUInt16LE(at + 4);
    const rows = buf.readUInt16LE(at + 6);
    const header = [...buf.subarray(at, at + 8)];
    at += 8;
    bands.push({ header, bytesPerRow, rows, data: buf.subarray(at, at + bytesPerRow * rows) });
    at += bytesPerRow * rows;
  }
  assert.deepEqual([...buf.subarray(at)], [0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00],
    "ends with ESC d 5 and GS V 66 0");
  return bands;
}

function rowsOf(bands) {
  const rows = [];
  for (const b of bands) {
    for (let r = 0; r < b.rows; r++) rows.push(b.data.subarray(r * b.bytesPerRow, (r + 1) * b.bytesPerRow));
  }
  return rows;
}

// Widest inked span, in dots, over all rows of a byte stream.
export function inkWidth(buf) {
  let left = Infinity;
  let right = -1;
  for (const row of rowsOf(parseEscPos(buf))) {
    for (let x = 0; x < row.length * 8; x++) {
      if (row[x >> 3] & (0x80 >> (x & 7))) {
        left = Math.min(left, x);
        right = Math.max(right, x);
      }
    }
  }
  return right < 0 ? 0 : right - left + 1;
}

// ---- layout cases -------------------------------------------------------------------------------

// One line per block: "class|text" for a block of plain text, "class|<span class>text..." for a
// block of spans.
export function renderBlocks(blocks) {
  return blocks.map((b) => {
    const spans = b.kids.filter((k) => k.tag !== "#text");
    return b.cls + "|" + (spans.length ? b.kids.map((k) => `<${k.cls}>${k.text}`).join("") : b.text);
  });
}

// One unbroken word of 60 characters, like a dish name typed without spaces.
const LONG_WORD = "Muttonbiryanispecialwithextraraitaandboiledeggandsaladonside";
// A job member whose conversion to text throws: String() finds a "toString" that is no function.
const CANNOT_TEXT = { toString: 0 };
const kot = (extra) => ({ station: "Grill", kind: "table", table: 5, no: 42, time: "12:30", ...extra });
const bigOf = (extra) => ({ job: kot(extra), pick: "t-big|" });
const billRows = (n) => Array.from({ length: n }, (_, k) => ({ t: `row ${k + 1}`, r: `${k + 1}` }));

export const layoutCases = [
  // paper
  { name: "paper 58 lays out 48 mm at 12px", job: kot({ paper: 58 }), cls: "t p58", widthMm: 48, fontPx: 12 },
  { name: 'paper "58" (text) lays out 48 mm at 12px', job: kot({ paper: "58" }), cls: "t p58", widthMm: 48, fontPx: 12 },
  { name: "paper 80 lays out 72 mm at 13px", job: kot({ paper: 80 }), cls: "t", widthMm: 72, fontPx: 13 },
  { name: "no paper lays out 72 mm at 13px", job: kot({}), cls: "t", widthMm: 72, fontPx: 13 },
  { name: "a 58 mm bill is narrow too", job: { paper: 58, type: "bill", rows: [{ t: "x" }] }, cls: "t p58 b", widthMm: 48 },

  // table label
  { name: "table 5", ...bigOf({ table: 5 }), expect: "t-big|টেবিল / Table 5" },
  { name: "table ৭ (Bengali digit)", ...bigOf({ table: "৭" }), expect: "t-big|টেবিল / Table ৭" },
  { name: "table ১২৩ (three Bengali digits)", ...bigOf({ table: "১২৩" }), expect: "t-big|টেবিল / Table ১২৩" },
  { name: "table 12B", ...bigOf({ table: "12B" }), expect: "t-big|টেবিল / Table 12B" },
  { name: "table with surrounding spaces", ...bigOf({ table: "  7 " }), expect: "t-big|টেবিল / Table 7" },
  { name: "table 1234 is shown unchanged", ...bigOf({ table: 1234 }), expect: "t-big|1234" },
  { name: "table 12BC is shown unchanged", ...bigOf({ table: "12BC" }), expect: "t-big|12BC" },
  { name: "table Rooftop 2 is shown unchanged", ...bigOf({ table: "Rooftop 2" }), expect: "t-big|Rooftop 2" },
  { name: "empty table gives a dash", ...bigOf({ table: "" }), expect: "t-big|—" },
  { name: "blank table gives a dash", ...bigOf({ table: "   " }), expect: "t-big|—" },
  { name: "missing table gives a dash", ...bigOf({ table: undefined }), expect: "t-big|—" },

  // takeaway
  { name: "takeaway whatever the table", ...bigOf({ kind: "takeaway", table: 5 }), expect: "t-big|টেকঅ্যাওয়ে / Takeaway" },
  { name: "no kind is takeaway", ...bigOf({ kind: undefined }), expect: "t-big|টেকঅ্যাওয়ে / Takeaway" },

  // banners
  { name: "test and reprint print only the TEST banner", job: kot({ test: true, reprint: true }),
    has: ["t-re|টেস্ট টিকিট / TEST"], count: { "t-re|": 1 } },
  { name: "reprint banner", job: kot({ reprint: true }), has: ["t-re|আবার প্রিন্ট / REPRINT"], count: { "t-re|": 1 } },
  { name: "no banner", job: kot({ test: false, reprint: 0 }), count: { "t-re|": 0 } },

  // number and time
  { name: '"no" 0 prints # then three spaces and the time', job: kot({ no: 0, time: "10:05" }), has: ["|#   10:05"] },
  { name: "number and time", job: kot({ no: 17, time: "09:41" }), has: ["|#17   09:41"] },

  // order lines
  { name: "qty 0, missing, 3 and text", job: kot({ lines: [{ qty: 0, name: "A" }, { name: "B" }, { qty: 3, name: "C" }, { qty: "2", name: "D" }] }),
    has: ["t-row|<t-q>1×<>A", "t-row|<t-q>1×<>B", "t-row|<t-q>3×<>C", "t-row|<t-q>2×<>D"] },
  { name: "opts as array, as text, empty", job: kot({ lines: [
      { name: "Pizza", opts: ["Large", "Extra"] }, { name: "Tea", opts: "No sugar" }, { name: "Dal", opts: [] }, { name: "Rice", opts: "" }] }),
    after: { "t-row|<t-q>1×<>Pizza": "t-sub|Large · Extra", "t-row|<t-q>1×<>Tea": "t-sub|No sugar", "t-row|<t-q>1×<>Dal": "t-row|<t-q>1×<>Rice" },
    count: { "t-sub|": 2 } },
  { name: "line note", job: kot({ lines: [{ name: "Dal", note: "less salt", opts: ["Large"] }] }),
    blocksFrom: ["t-row|<t-q>1×<>Dal", "t-sub|Large", "t-sub|✎ less salt", "t-rule|"] },
  { name: "markup in job text is shown literally",
    job: kot({ shop: "<i>Shop</i>", station: "<b>Grill</b>", customer: "<script>x()</script>", note: "a & b",
      lines: [{ name: '<img src=x onerror="alert(1)">Dal', opts: ["<u>Large</u>"] }] }),
    has: ["t-h|<i>Shop</i>", "t-st|<><b>Grill</b><>KOT", "|<script>x()</script>",
      't-row|<t-q>1×<><img src=x onerror="alert(1)">Dal', "t-sub|<u>Large</u>", "t-note|✎ a & b"] },
  { name: "null and other elements of lines", job: kot({ lines: [null, { name: "Dal" }, 5, "tea"] }),
    count: { "t-row|": 3 }, has: ["t-row|<t-q>1×<>Dal", "t-row|<t-q>1×<>"] },
  { name: "lines that are not an array", job: kot({ lines: "Dal" }), count: { "t-row|": 0 } },

  // the whole KOT in order
  { name: "a full KOT in order",
    job: { shop: "Spice Hub", station: "Grill", test: true, kind: "table", table: "৭", no: 42, time: "12:30",
      customer: "Rahim", lines: [{ qty: 2, name: "ডাল", opts: ["Large", "Extra"], note: "less salt" }], note: "rush" },
    blocks: ["t-h|Spice Hub", "t-st|<>Grill<>KOT", "t-re|টেস্ট টিকিট / TEST", "t-big|টেবিল / Table ৭", "|#42   12:30",
      "|Rahim", "t-rule|", "t-row|<t-q>2×<>ডাল", "t-sub|Large · Extra", "t-sub|✎ less salt", "t-rule|",
      "t-note|✎ rush", "t-rule|", "t-foot|Kelvora"] },
  { name: "an empty job is a bare KOT", job: {},
    blocks: ["t-st|<><>KOT", "t-big|টেকঅ্যাওয়ে / Takeaway", "|#   ", "t-rule|", "t-rule|", "t-foot|Kelvora"] },
  { name: "a bill without a rows array is a KOT", job: { type: "bill", rows: "x" }, has: ["t-foot|Kelvora"] },

  // bills
  { name: "a bill of 450 rows shows the first 400", job: { type: "bill", rows: billRows(450) }, cls: "t b",
    count: { "r NORMAL|": 400 }, last: "r NORMAL|<l>row 400<v>400" },
  { name: 'a bill with "rows" [] returns false', job: { type: "bill", rows: [] }, ok: false, blocks: [] },
  { name: "style HUGE is drawn as NORMAL", job: { type: "bill", rows: [{ s: "HUGE", t: "x" }, { s: "bold", t: "y" }] },
    blocks: ["r NORMAL|<l>x", "r NORMAL|<l>y"] },
  { name: "every bill style, centring and indent", job: { type: "bill", rows: [
      { s: "TITLE", t: "Spice Hub", a: "c" }, { s: "BIG", t: "৳ 450" }, { s: "BOLD", t: "Total", r: "৳ 450" },
      { s: "SMALL", t: "VAT", i: true, r: "0" }, { s: "INVERT", t: "PAID", a: "c", i: 1 }, { s: "NORMAL", a: "C", t: "n" }] },
    blocks: ["r TITLE c|<l>Spice Hub", "r BIG|<l>৳ 450", "r BOLD|<l>Total<v>৳ 450", "r SMALL i|<l>VAT<v>0",
      "r INVERT c i|<l>PAID", "r NORMAL|<l>n"] },
  { name: "a RULE row shows no text", job: { type: "bill", rows: [{ s: "RULE", t: "ignored", r: "x" }] },
    blocks: ["r RULE|"], elementCount: 1 },
  { name: "null and other elements of rows", job: { type: "bill", rows: [null, { t: "a" }, 7, "x", [1]] },
    blocks: ["r NORMAL|<l>a", "r NORMAL|<l>", "r NORMAL|<l>", "r NORMAL|<l>"] },
  { name: "a bill of only null rows lays nothing out but counts as rows", job: { type: "bill", rows: [null] },
    ok: true, blocks: [] },

  // words longer than the ticket is wide break inside it (checked for every case above and below)
  { name: "a 60-character dish name stays inside a 72 mm ticket",
    job: kot({ shop: LONG_WORD, station: LONG_WORD, customer: LONG_WORD, note: LONG_WORD,
      lines: [{ qty: 12, name: LONG_WORD, opts: [LONG_WORD], note: LONG_WORD }] }),
    has: [`t-row|<t-q>12×<>${LONG_WORD}`, `t-sub|${LONG_WORD}`] },
  { name: "a 60-character dish name stays inside a 58 mm ticket",
    job: kot({ paper: 58, table: "Terrace" + LONG_WORD, lines: [{ name: LONG_WORD }] }), cls: "t p58",
    has: [`t-row|<t-q>1×<>${LONG_WORD}`] },
  { name: "a 60-character word stays inside a bill", job: { paper: 58, type: "bill", rows: [
      { s: "BIG", t: LONG_WORD, r: "৳ 4" }, { s: "INVERT", t: LONG_WORD, a: "c" }] },
    blocks: [`r BIG|<l>${LONG_WORD}<v>৳ 4`, `r INVERT c|<l>${LONG_WORD}`] },

  // members whose conversion to text throws are left out; the rest of the ticket is laid out
  { name: "members that cannot become text leave only their own text out", before: kot({}),
    job: kot({ paper: CANNOT_TEXT, shop: CANNOT_TEXT, station: CANNOT_TEXT, no: CANNOT_TEXT, time: CANNOT_TEXT,
      customer: CANNOT_TEXT, note: CANNOT_TEXT, lines: [
        { qty: CANNOT_TEXT, name: CANNOT_TEXT, opts: [CANNOT_TEXT, "Large", [CANNOT_TEXT]], note: CANNOT_TEXT },
        { name: "Dal", opts: CANNOT_TEXT }, { name: "Tea", opts: [null, "Hot"] }] }),
    cls: "t",
    blocks: ["t-h|", "t-st|<><>KOT", "t-big|টেবিল / Table 5", "|#   ", "|", "t-rule|",
      "t-row|<t-q>×<>", "t-sub| · Large · ", "t-sub|✎ ", "t-row|<t-q>1×<>Dal", "t-row|<t-q>1×<>Tea",
      "t-sub| · Hot", "t-rule|", "t-note|✎ ", "t-rule|", "t-foot|Kelvora"] },
  { name: "a table that cannot become text gives a dash", ...bigOf({ table: CANNOT_TEXT }), expect: "t-big|—" },
  { name: "bill rows that cannot become text", job: { type: "bill", rows: [
      { s: CANNOT_TEXT, t: CANNOT_TEXT, r: CANNOT_TEXT, a: CANNOT_TEXT, i: CANNOT_TEXT }, { t: "Tea", r: "৳ 40" }] },
    blocks: ["r NORMAL i|<l><v>", "r NORMAL|<l>Tea<v>৳ 40"] },

  // missing job
  { name: "no job returns false and clears the ticket", before: kot({}), ok: false, cls: "t", blocks: [] },
  { name: "a null job returns false", before: kot({}), job: null, ok: false, cls: "t", blocks: [] },
];

export function checkLayout(c, r) {
  const lines = renderBlocks(r.blocks);
  assert.equal(r.ok, c.ok ?? true, "return value");
  assert.ok(r.overflow <= 0.5, `text reaches ${r.overflow}px past the ticket's width`);
  assert.deepEqual([...new Set(r.elements)].filter((e) => e !== "div" && e !== "span"), [],
    "the ticket holds nothing but divisions and spans");
  if (c.cls !== undefined) assert.equal(r.cls, c.cls);
  if (c.widthMm !== undefined) {
    assert.ok(Math.abs(r.width - c.widthMm * PX_PER_MM) < 0.6, `width ${r.width}px is ${c.widthMm} mm`);
  }
  if (c.fontPx !== undefined) assert.equal(r.fontSize, `${c.fontPx}px`);
  if (c.pick !== undefined) {
    assert.deepEqual(lines.filter((l) => l.startsWith(c.pick)), [c.expect]);
  }
  if (c.blocks) assert.deepEqual(lines, c.blocks);
  for (const h of c.has ?? []) assert.ok(lines.includes(h), `has ${JSON.stringify(h)} in\n${lines.join("\n")}`);
  for (const [prefix, n] of Object.entries(c.count ?? {})) {
    assert.equal(lines.filter((l) => l.startsWith(prefix)).length, n, `${n} blocks ${JSON.stringify(prefix)}`);
  }
  for (const [first, next] of Object.entries(c.after ?? {})) {
    const at = lines.indexOf(first);
    assert.ok(at >= 0, `has ${first}`);
    assert.equal(lines[at + 1], next, `after ${first}`);
  }
  if (c.blocksFrom) {
    const at = lines.indexOf(c.blocksFrom[0]);
    assert.deepEqual(lines.slice(at, at + c.blocksFrom.length), c.blocksFrom);
  }
  if (c.last !== undefined) assert.equal(lines[lines.length - 1], c.last);
  if (c.elementCount !== undefined) assert.equal(r.elements.length, c.elementCount);
}

// Computed styles of the laid-out ticket: they only come out like this when the style element is
// admitted by the page's content policy.
export const styleCases = [
  { name: "KOT styles",
    job: { shop: "S", test: true, kind: "table", table: 1, lines: [{ name: "x", opts: "o" }], note: "n" },
    probes: {
      ".t-h font-weight": "700", ".t-h text-align": "center", ".t-h font-size": "15px",
      ".t-st display": "flex", ".t-st justify-content": "space-between", ".t-st font-weight": "800",
      ".t-re border-top-style": "solid", ".t-re border-top-width": "1px", ".t-re margin-bottom": "3px",
      ".t-big font-size": "22px", ".t-big margin-top": "4px",
      ".t-rule border-top-style": "dashed", ".t-rule border-top-width": "1px", ".t-rule margin-top": "5px",
      ".t-row display": "flex", ".t-row column-gap": "6px",
      ".t-q flex-grow": "0", ".t-q flex-shrink": "0", ".t-q min-width": "28px",
      ".t-sub font-size": "12px", ".t-sub padding-left": "34px",
      ".t-note margin-top": "4px", ".t-foot font-size": "11px", ".t-foot margin-top": "6px",
      "#t line-height": "18.85px", "#t box-sizing": "border-box", "#t padding-top": "11.34px",
      "#t padding-left": "7.56px", "#t padding-right": "7.56px", "#t padding-bottom": "22.68px",
      "#t overflow-wrap": "anywhere",
    } },
  { name: "bill styles",
    job: { type: "bill", rows: [{ s: "TITLE", t: "a", a: "c", r: "1" }, { s: "BIG", t: "b" }, { s: "BOLD", t: "c" },
      { s: "SMALL", t: "d", i: true }, { s: "INVERT", t: "e" }, { s: "RULE" }] },
    probes: {
      ".TITLE font-size": "20px", ".BIG font-size": "26px", ".BOLD font-size": "15px", ".SMALL font-size": "12.5px",
      ".SMALL font-weight": "600", ".i padding-left": "14px",
      ".INVERT background-color": "rgb(0, 0, 0)", ".INVERT color": "rgb(255, 255, 255)", ".INVERT margin-top": "4px",
      ".RULE border-top-style": "dashed", ".RULE border-top-width": "2px", ".RULE height": "0px",
      ".c justify-content": "center", ".c .l flex-grow": "0", ".r .v white-space": "nowrap",
      ".r .l overflow-wrap": "anywhere", ".BIG column-gap": "8px",
    } },
];

// ---- raster cases -------------------------------------------------------------------------------

const black = "#000";
const white = "#fff";
const sampleKot = {
  shop: "মশলা ঘর", station: "Grill", kind: "table", table: "12B", no: 7, time: "19:05", customer: "Rahim",
  lines: [{ qty: 2, name: "চিকেন বিরিয়ানি", opts: ["Large", "Extra"] }, { name: "Lassi", note: "কম চিনি" }],
};

export const rasterCases = [
  { name: "one row gives one band of height 1", dots: 576, bars: { width: 576, segments: [[1, black], [40, white]] },
    rows: 1, bands: [1] },
  { name: "256 rows give exactly one band", dots: 576, bars: { width: 576, segments: [[256, black], [9, white]] },
    rows: 256, bands: [256] },
  { name: "257 rows give bands of 256 and 1", dots: 576, bars: { width: 576, segments: [[257, black], [9, white]] },
    rows: 257, bands: [256, 1] },
  { name: "600 rows at 576 dots make 43,233 bytes", dots: 576,
    bars: { width: 576, segments: [[300, black], [1, white], [299, black]] },
    rows: 600, bands: [256, 256, 88], length: 43233,
    headers: ["1d76300048000001", "1d76300048000001", "1d76300048005800"] },
  { name: "white rows above the first black row stay", dots: 576,
    bars: { width: 576, segments: [[7, white], [3, black], [20, white]] }, rows: 10, bands: [10], blankTop: 7 },
  { name: "384 dots make rows of 48 bytes", dots: 384, bars: { width: 384, segments: [[5, black], [5, white]] },
    rows: 5, bands: [5], headers: ["1d76300030000500"] },
  { name: "a KOT at 576 dots", dots: 576, job: sampleKot, blankTop: 1 },
  { name: "a 58 mm KOT at 384 dots", dots: 384, job: { ...sampleKot, paper: 58 }, blankTop: 1 },
  { name: "a 58 mm KOT enlarged to 576 dots", dots: 576, job: { ...sampleKot, paper: "58" }, blankTop: 1 },
  { name: "a bill with an inverted row", dots: 576,
    job: { type: "bill", rows: [{ s: "TITLE", t: "মশলা ঘর", a: "c" }, { s: "RULE" }, { t: "Tea", r: "৳ 40" }, { s: "INVERT", t: "PAID", a: "c" }] } },
  { name: "job text with characters XML cannot hold still prints", dots: 576,
    job: { lines: [{ name: "Dal\u0001\u0008 fry\uFFFF", note: "half \uD800 spicy" }], customer: "a\u000Cb" } },
  { name: "500 dots: nothing to print", dots: 500, job: sampleKot, error: "nothing to print" },
  { name: "dots as text: nothing to print", dots: "576", job: sampleKot, error: "nothing to print" },
  { name: "an empty ticket: nothing to print", dots: 576, fresh: true, error: "nothing to print" },
  { name: "after a missing job: nothing to print", dots: 576, job: null, error: "nothing to print" },
  { name: "an all-white ticket: blank ticket", dots: 576, job: { type: "bill", rows: [{}, { t: " " }] }, error: "blank ticket" },

  // a canvas that cannot hold the picture reads back transparent black: never a solid black ticket
  { name: "a canvas that reads back transparent fails", dots: 576, job: sampleKot, broken: "all", error: "picture failed" },
  { name: "one pixel that is not opaque fails", dots: 384, bars: { width: 384, segments: [[40, black]] }, broken: "one",
    error: "picture failed" },
  { name: "a picture taller than 32,000 dot rows is refused before drawing", dots: 576,
    bars: { width: 576, segments: [[1, black], [32000, white]] }, error: "ticket too long: 32001 dot rows, at most 32000",
    drawn: 0 },
  { name: "a 58 mm ticket enlarged past 32,000 rows is refused", dots: 576,
    bars: { width: 384, segments: [[21334, black]] }, error: "ticket too long: 32001 dot rows, at most 32000", drawn: 0 },
];

// The tallest picture kvRaster draws: a white strip with one black row at the very bottom, so a
// canvas that could not hold it would show (as transparent pixels) rather than print black.
export const tallestCase = { dots: 576, bars: { width: 576, segments: [[31999, white], [1, black]] }, summary: true };

export function checkTallest(r) {
  assert.equal(r.error, undefined, `kvRaster failed: ${r.error}`);
  const bands = Math.ceil(32000 / 256);
  assert.equal(r.length, 2 + bands * 8 + 32000 * 72 + 7);
  assert.deepEqual(r.head.slice(0, 10), [0x1b, 0x40, 0x1d, 0x76, 0x30, 0x00, 72, 0, 0, 1]);
  assert.ok(r.head.slice(10).every((v) => v === 0), "the top row is white");
  assert.ok(r.tail.slice(0, 72).every((v) => v === 0xff), "the bottom row is black");
  assert.deepEqual(r.tail.slice(72), [0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00]);
}

export function checkRaster(c, r) {
  if (c.error) {
    assert.equal(r.error, c.error);
    if (c.drawn !== undefined) assert.equal(r.drawn, c.drawn, "pictures drawn");
    return;
  }
  assert.equal(r.error, undefined, `kvRaster failed: ${r.error}`);
  assert.ok(r.plainArray && r.allBytes, "an array of integers 0 to 255");
  assert.ok(r.pixels, "the canvas pixels were read");
  const bytes = Buffer.from(r.bytes, "base64");
  const px = Buffer.from(r.pixels.data, "base64");
  // Pixels the canvas never held read as transparent black and would encode as solid black.
  for (let at = 3; at < px.length; at += 4) {
    if (px[at] !== 255) assert.fail(`pixel ${(at - 3) / 4} is not opaque (alpha ${px[at]})`);
  }
  if (c.job) {
    let ink = 0;
    for (const v of bytes) for (let b = v; b; b &= b - 1) ink++;
    assert.ok(ink < 0.4 * r.pixels.width * r.pixels.height, `a ticket is mostly paper: ${ink} black dots`);
  }

  // The picture is the ticket scaled to the print head: dots wide, h × dots / w high.
  const w = Math.ceil(r.box.width);
  const h = Math.ceil(r.box.height);
  assert.equal(r.pixels.width, c.dots);
  assert.equal(r.pixels.height, Math.ceil((h * c.dots) / w));

  const expected = independentEscPos(px, r.pixels.width, r.pixels.height);
  assert.ok(expected, "the picture has black dots");
  assert.ok(bytes.equals(expected), `bytes match the independent encoding (${bytes.length} vs ${expected.length})`);

  const bands = parseEscPos(bytes);
  for (const b of bands) assert.equal(b.bytesPerRow, c.dots / 8);
  assert.ok(bands.slice(0, -1).every((b) => b.rows === 256) && bands.at(-1).rows <= 256, "bands of 256 then the rest");
  const rows = rowsOf(bands);
  if (c.rows !== undefined) assert.equal(rows.length, c.rows);
  if (c.bands) assert.deepEqual(bands.map((b) => b.rows), c.bands);
  if (c.length !== undefined) assert.equal(bytes.length, c.length);
  if (c.headers) assert.deepEqual(bands.map((b) => Buffer.from(b.header).toString("hex")), c.headers);
  assert.ok(rows.at(-1).some((v) => v !== 0), "the last row kept has a black dot");
  assert.ok(rows.length <= r.pixels.height);
  if (c.bars) {
    // Bars are whole CSS pixels at one dot per pixel, so every row is known in advance.
    let y = 0;
    for (const [height, colour] of c.bars.segments) {
      for (let k = 0; k < height && y < rows.length; k++, y++) {
        const fill = colour === black ? 0xff : 0x00;
        assert.ok(rows[y].every((v) => v === fill), `row ${y} is all ${colour}`);
      }
    }
    assert.equal(r.pixels.height, c.bars.segments.reduce((s, [height]) => s + height, 0), "trailing white rows dropped");
  }
  if (c.blankTop !== undefined) {
    for (let y = 0; y < c.blankTop; y++) assert.ok(rows[y].every((v) => v === 0), `leading row ${y} kept white`);
  }
}

// ---- suites -------------------------------------------------------------------------------------

async function layoutResult(engine, c) {
  if (c.before) await engine.call(pageLayout, { job: c.before });
  return engine.call(pageLayout, "job" in c ? { job: c.job } : {});
}

export function layoutSuite(getEngine) {
  for (const c of layoutCases) {
    it(c.name, async () => checkLayout(c, await layoutResult(getEngine(), c)));
  }
  for (const c of styleCases) {
    it(c.name, async () => {
      const probes = Object.keys(c.probes).map((k) => {
        const at = k.lastIndexOf(" ");
        return [k.slice(0, at), k.slice(at + 1)];
      });
      const got = await getEngine().call(pageStyles, { job: c.job, probes });
      // Lengths to a hundredth of a pixel: engines differ in the last digits of 13 × 1.45.
      for (const k of Object.keys(got)) {
        got[k] = got[k].replace(/^(\d+\.\d+)px$/, (_, n) => `${Math.round(n * 100) / 100}px`);
      }
      assert.deepEqual(got, c.probes);
    });
  }
}

// Bengali must come out shaped in the picture: a conjunct (ক্ষ) is one narrow glyph, while the
// same letters kept apart by a zero-width non-joiner show the visible hasanta. Without shaping
// both lines print the same three glyphs at the same width.
export const shapingCheck = {
  shaped: { type: "bill", rows: [{ t: "ক্ষ".repeat(8) }] },
  unshaped: { type: "bill", rows: [{ t: "ক্\u200Cষ".repeat(8) }] },
};

export function rasterSuite(getEngine) {
  for (const c of rasterCases) {
    it(c.name, async () => {
      const arg = { dots: c.dots };
      for (const k of ["job", "bars", "fresh", "broken"]) if (k in c) arg[k] = c[k];
      checkRaster(c, await getEngine().call(pageRaster, arg));
    });
  }
  it("the tallest picture allowed comes out whole", async () => {
    checkTallest(await getEngine().call(pageRaster, tallestCase));
  });
  it("Bengali conjuncts come out shaped in the picture", async () => {
    const shaped = await getEngine().call(pageRaster, { dots: 576, job: shapingCheck.shaped });
    const apart = await getEngine().call(pageRaster, { dots: 576, job: shapingCheck.unshaped });
    assert.equal(shaped.error, undefined);
    assert.equal(apart.error, undefined);
    const a = inkWidth(Buffer.from(shaped.bytes, "base64"));
    const b = inkWidth(Buffer.from(apart.bytes, "base64"));
    assert.ok(a > 50 && a < 0.85 * b, `conjuncts ${a} dots wide against ${b} dots unshaped`);
  });
}

