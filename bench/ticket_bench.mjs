// Ticket page speed: kvTicket + kvRaster of a 576-dot ticket of about 1000 raster rows, median of
// 20 runs, against the time an 80 mm thermal head needs to print it (125 mm at 200 mm/s = 625 ms).
// The picture must never hold the printer up: target 30 ms (5 % of the printing time).
//   node bench/ticket_bench.mjs [chromium] [webkit]      (both when none is named)
// WebKitGTK runs the application's own ticket page, so it needs build/kelvora-desktop and a
// display: bench/ticket_bench.sh runs it on a private desktop.
import { chromiumTicketBench } from "../tests/pages/chromium_ticket.mjs";

const RUNS = 20;
const WARMUP = 3;
const PRINT_MS = 625;
const TARGET_MS = 30;
const ROWS = 1000;

// Page side: grows an order until its 576-dot picture is about ROWS rows, then times the pair.
// Self-contained: it is sent to the page as source.
export async function pageBench(arg) {
  const job = (n, no = 4711) => ({
    shop: "মশলা ঘর", station: "Grill", kind: "table", table: "12B", no, time: "19:05",
    customer: "Rahim", note: "তাড়াতাড়ি / rush",
    lines: Array.from({ length: n }, (_, k) => ({
      qty: 1 + (k % 3), name: k % 2 ? "চিকেন বিরিয়ানি" : "Butter Naan", opts: k % 4 ? "" : ["Large", "Extra"],
    })),
  });
  const t = document.getElementById("t");
  const dotsHigh = () => {
    const box = t.getBoundingClientRect();
    return Math.ceil((Math.ceil(box.height) * arg.dots) / Math.ceil(box.width));
  };
  let n = 0;
  do window.kvTicket(job(++n)); while (dotsHigh() < arg.rows);
  const times = [];
  let out = [];
  for (let k = 0; k < arg.warmup + arg.runs; k++) {
    // A new ticket number every run: an engine may keep the picture of an address it has drawn.
    const next = job(n, 4711 + k);
    const t0 = performance.now();
    window.kvTicket(next);
    out = await window.kvRaster(arg.dots);
    const t1 = performance.now();
    if (k >= arg.warmup) times.push(t1 - t0);
  }
  // Rows kept after the trailing white ones were dropped, read back from the band headers.
  let kept = 0;
  for (let at = 2; out[at] === 0x1d && out[at + 1] === 0x76; ) {
    const n = out[at + 6] + 256 * out[at + 7];
    kept += n;
    at += 8 + n * (arg.dots / 8);
  }
  return { lines: n, rows: dotsHigh(), kept, bytes: out.length, times };
}

export function summary(engine, r) {
  const sorted = [...r.times].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  const pct = (100 * median) / PRINT_MS;
  return (
    `${engine.padEnd(9)} ${r.lines} order lines, picture ${r.rows} x 576 dots, ${r.kept} rows kept, ` +
    `${r.bytes} bytes: ` +
    `median ${median.toFixed(1)} ms (min ${sorted[0].toFixed(1)}, max ${sorted.at(-1).toFixed(1)}) ` +
    `= ${pct.toFixed(1)} % of ${PRINT_MS} ms printing; target ${TARGET_MS} ms: ` +
    (median <= TARGET_MS ? "met" : "MISSED")
  );
}

export const benchArg = { dots: 576, rows: ROWS, runs: RUNS, warmup: WARMUP };

async function main() {
  const want = process.argv.slice(2);
  const all = want.length === 0;
  if (all || want.includes("chromium")) {
    const r = await chromiumTicketBench(pageBench, benchArg);
    console.log(summary("Chromium", r));
  }
  if (all || want.includes("webkit")) {
    const { webkitTicketBench } = await import("../tests/pages/webkit_ticket.mjs");
    const r = await webkitTicketBench(pageBench, benchArg);
    console.log(summary("WebKitGTK", r));
  }
}

if (import.meta.url === `file://${process.argv[1]}`) await main();
