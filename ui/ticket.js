// The ticket page: lays one print job out as a kitchen ticket or a bill (kvTicket), and turns the
// ticket on show into ESC/POS raster bytes for a thermal printer (kvRaster). Job text only ever
// becomes text nodes, so nothing a job carries can turn into markup or script.
(function () {
  "use strict";

  const BILL_STYLES = ["BIG", "TITLE", "BOLD", "NORMAL", "SMALL", "RULE", "INVERT"];
  const BILL_ROW_CAP = 400;
  const TABLE_NUMBER = /^[0-9০-৯]{1,3}[A-Za-z]?$/;
  const NO_MEMBERS = Object.freeze({});
  // The tallest picture kvRaster draws, in dot rows: 4 m of paper at 8 dots per millimetre, well
  // below the 65,535 rows past which Chromium's canvas reads back empty.
  const MAX_ROWS = 32000;

  const ticket = () => document.getElementById("t");

  // A member counts as set unless it is absent, null, false, 0 or the empty text.
  function isSet(v) {
    return v !== undefined && v !== null && v !== false && v !== 0 && v !== "";
  }

  function member(obj, key) {
    return obj !== null && typeof obj === "object" && Object.prototype.hasOwnProperty.call(obj, key)
      ? obj[key]
      : undefined;
  }

  // Text of a job value. A value whose conversion throws (an object with a "toString" member that
  // is not a function, say) shows nothing rather than costing the cook the rest of the ticket.
  function text(v) {
    try {
      return String(v);
    } catch {
      return "";
    }
  }

  function orEmpty(v) {
    return isSet(v) ? text(v) : "";
  }

  function number(v) {
    try {
      return Number(v);
    } catch {
      return NaN;
    }
  }

  // Array.prototype.join, element by element, with the same reading of null and undefined.
  function joinTexts(items, sep) {
    return items.map((v) => (v === null || v === undefined ? "" : text(v))).join(sep);
  }

  function block(parent, cls, content) {
    const el = document.createElement("div");
    if (cls) el.className = cls;
    if (content !== undefined) el.textContent = text(content);
    parent.appendChild(el);
    return el;
  }

  function span(parent, cls, value) {
    const el = document.createElement("span");
    if (cls) el.className = cls;
    el.textContent = text(value);
    parent.appendChild(el);
    return el;
  }

  function tableLabel(table) {
    const label = orEmpty(table).trim();
    if (label === "") return "—";
    return TABLE_NUMBER.test(label) ? "টেবিল / Table " + label : label;
  }

  function layBill(t, rows) {
    t.classList.add("b");
    const shown = Math.min(rows.length, BILL_ROW_CAP);
    for (let n = 0; n < shown; n++) {
      const row = rows[n];
      // A null row carries nothing to print; the site composes bills, so a gap is only skipped.
      if (row === null || row === undefined) continue;
      const s = member(row, "s");
      const style = BILL_STYLES.includes(s) ? s : "NORMAL";
      let cls = "r " + style;
      if (member(row, "a") === "c") cls += " c";
      if (isSet(member(row, "i"))) cls += " i";
      const el = block(t, cls);
      if (style === "RULE") continue;
      span(el, "l", orEmpty(member(row, "t")));
      const right = member(row, "r");
      if (isSet(right)) span(el, "v", right);
    }
    return rows.length > 0;
  }

  function layKot(t, job) {
    const get = (key) => member(job, key);
    if (isSet(get("shop"))) block(t, "t-h", get("shop"));

    const head = block(t, "t-st");
    span(head, "", orEmpty(get("station")));
    span(head, "", "KOT");

    if (isSet(get("test"))) block(t, "t-re", "টেস্ট টিকিট / TEST");
    else if (isSet(get("reprint"))) block(t, "t-re", "আবার প্রিন্ট / REPRINT");

    block(t, "t-big", get("kind") === "table" ? tableLabel(get("table")) : "টেকঅ্যাওয়ে / Takeaway");
    block(t, "", "#" + orEmpty(get("no")) + "   " + orEmpty(get("time")));
    if (isSet(get("customer"))) block(t, "", get("customer"));
    block(t, "t-rule");

    const lines = get("lines");
    if (Array.isArray(lines)) {
      for (const line of lines) {
        if (line === null || line === undefined) continue;
        const of = (key) => member(line, key);
        const row = block(t, "t-row");
        const qty = of("qty");
        span(row, "t-q", (isSet(qty) ? text(qty) : "1") + "×");
        span(row, "", orEmpty(of("name")));
        const opts = of("opts");
        const optText = Array.isArray(opts) ? joinTexts(opts, " · ") : orEmpty(opts);
        if (optText !== "") block(t, "t-sub", optText);
        if (isSet(of("note"))) block(t, "t-sub", "✎ " + text(of("note")));
      }
    }

    if (isSet(get("note"))) {
      block(t, "t-rule");
      block(t, "t-note", "✎ " + text(get("note")));
    }
    block(t, "t-rule");
    block(t, "t-foot", "Kelvora");
    return true;
  }

  function kvTicket(job) {
    const t = ticket();
    t.replaceChildren();
    const exists = job !== undefined && job !== null;
    t.className = exists && number(member(job, "paper")) === 58 ? "t p58" : "t";
    if (!exists) return false;
    const rows = member(job, "rows");
    if (member(job, "type") === "bill" && Array.isArray(rows)) return layBill(t, rows);
    return layKot(t, job);
  }

  // ---- raster ------------------------------------------------------------------------------

  // Characters XML cannot hold (C0 controls other than tab and line ends, lone surrogate halves,
  // U+FFFE/U+FFFF) would make the whole picture unreadable, or its address impossible to encode,
  // over one stray character in a note: they are left out of the picture.
  const NOT_XML = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\uD800-\uDFFF\uFFFE\uFFFF]/gu;

  function escapeXml(text) {
    return text.replace(/&/g, "&amp;").replace(/</g, "&lt;");
  }

  // The ticket as a self-contained SVG picture: the page's own styles and the laid-out ticket
  // inside one foreignObject, so the picture carries the same fonts and shaping as the page.
  function ticketSvg(t, w, h) {
    const css = escapeXml(Array.from(document.querySelectorAll("style"), (s) => s.textContent).join("\n"));
    const body = new XMLSerializer().serializeToString(t);
    const svg = (
      '<svg xmlns="http://www.w3.org/2000/svg" width="' + w + '" height="' + h + '">' +
      '<foreignObject x="0" y="0" width="' + w + '" height="' + h + '">' +
      '<div xmlns="http://www.w3.org/1999/xhtml" style="background:#fff;color:#000">' +
      "<style>" + css + "</style>" + body +
      "</div></foreignObject></svg>"
    );
    return svg.replace(NOT_XML, "");
  }

  function loadPicture(svg) {
    return new Promise((resolve, reject) => {
      const img = new Image();
      img.onload = () => resolve(img);
      img.onerror = () => reject(new Error("picture failed"));
      // A data: address: WebKit taints the canvas for the same picture from a blob: or
      // same-origin address, and the pixels could not be read back.
      img.src = "data:image/svg+xml;charset=utf-8," + encodeURIComponent(svg);
    });
  }

  // ESC @, then GS v 0 bands of at most 256 rows, then ESC d 5 and GS V 66 0 (partial cut). The
  // stream is built as a plain array of numbers, the form the bridge carries; filling one is far
  // cheaper than converting a typed array afterwards.
  function escPos(raster, bytesPerRow, rows) {
    const bands = Math.ceil(rows / 256);
    const out = new Array(2 + bands * 8 + rows * bytesPerRow + 7).fill(0);
    let at = 0;
    const put = (...bytes) => {
      for (const b of bytes) out[at++] = b;
    };
    put(0x1b, 0x40);
    for (let top = 0; top < rows; top += 256) {
      const n = Math.min(256, rows - top);
      put(0x1d, 0x76, 0x30, 0x00, bytesPerRow & 0xff, bytesPerRow >> 8, n & 0xff, n >> 8);
      for (let i = top * bytesPerRow, end = (top + n) * bytesPerRow; i < end; i++) out[at++] = raster[i];
    }
    put(0x1b, 0x64, 0x05, 0x1d, 0x56, 0x42, 0x00);
    return out;
  }

  async function kvRaster(dots) {
    const t = ticket();
    const box = t.getBoundingClientRect();
    const w = Math.ceil(box.width);
    const h = Math.ceil(Math.max(box.height, t.scrollHeight));
    // A ticket element without content (the page before its first job, or after a job that laid
    // nothing out) has nothing to print even though its padding gives it a height.
    if (!w || !h || !t.firstChild || (dots !== 384 && dots !== 576)) {
      throw new Error("nothing to print");
    }

    // Past a few metres of paper the engines hand out a canvas that cannot hold the picture (it
    // reads back as transparent black), and no kitchen ticket is that long: refuse it up front.
    const height = Math.ceil((h * dots) / w);
    if (height > MAX_ROWS) {
      throw new Error("ticket too long: " + height + " dot rows, at most " + MAX_ROWS);
    }

    const img = await loadPicture(ticketSvg(t, w, h));

    const bytesPerRow = dots >> 3;
    const canvas = document.createElement("canvas");
    canvas.width = dots;
    canvas.height = height;
    const ctx = canvas.getContext("2d", { willReadFrequently: true });
    ctx.fillStyle = "#fff";
    ctx.fillRect(0, 0, dots, height);
    ctx.drawImage(img, 0, 0, dots, height);
    const px = ctx.getImageData(0, 0, dots, height).data;
    const whole = new Uint32Array(px.buffer, px.byteOffset, px.length >> 2);

    // One pass: dot i of the picture is bit 7 - i % 8 of byte i / 8, since every row is a whole
    // number of bytes. A dot is black well above mid-grey so that letter edges print dark. Most of
    // a ticket is paper: a pixel whose four bytes are all 255 is white and needs no sum.
    const raster = new Uint8Array(bytesPerRow * height);
    let lastBlack = -1;
    for (let i = 0, n = dots * height; i < n; i++) {
      if (whole[i] === 0xffffffff) continue;
      const p = i << 2;
      // Everything was drawn over opaque white, so a pixel that is not opaque means the canvas
      // never held the picture: printing it would turn the ticket into a solid black strip.
      if (px[p + 3] !== 255) throw new Error("picture failed");
      if (299 * px[p] + 587 * px[p + 1] + 114 * px[p + 2] < 190000) {
        raster[i >> 3] |= 0x80 >> (i & 7);
        lastBlack = i;
      }
    }
    if (lastBlack < 0) throw new Error("blank ticket");
    const rows = Math.floor(lastBlack / dots) + 1;
    return escPos(raster, bytesPerRow, rows);
  }

  window.kvTicket = kvTicket;
  window.kvRaster = kvRaster;
})();
