// The ESC/POS-to-PNG receiver of tools/escpos: tickets made by the ticket page come back as
// pictures that match the page's own canvas dot for dot; anything else is refused with a clear
// error and no picture.
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import zlib from "node:zlib";
import { after, before, describe, it } from "node:test";
import { fileURLToPath } from "node:url";
import { chromiumTicketPage } from "./chromium_ticket.mjs";
import { pageRaster } from "./ticket_cases.mjs";

const tool = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tools/escpos/escpos_png.py");
const tmp = fs.mkdtempSync(path.join(os.tmpdir(), "kv-escpos-"));
after(() => fs.rmSync(tmp, { recursive: true, force: true }));

const kot = {
  station: "Grill", kind: "table", table: 7, no: 17, time: "12:30", waiter: "Rahim",
  lines: [{ qty: 2, name: "চিকেন টিক্কা", note: "ঝাল কম" }, { qty: 1, name: "Garlic naan" }],
};

function decodeFile(bytes, name) {
  const input = path.join(tmp, `${name}.bin`);
  const output = path.join(tmp, `${name}.png`);
  fs.writeFileSync(input, bytes);
  const run = spawnSync("python3", [tool, "decode", input, output], { encoding: "utf8" });
  return { run, output };
}

// Reads the tool's own PNG (1-bit grey, no interlace, filter 0 on every row).
function readPng(file) {
  const buf = fs.readFileSync(file);
  assert.equal(buf.subarray(0, 8).toString("hex"), "89504e470d0a1a0a", "a PNG signature");
  let at = 8;
  let header;
  const idat = [];
  while (at < buf.length) {
    const len = buf.readUInt32BE(at);
    const kind = buf.subarray(at + 4, at + 8).toString("latin1");
    const body = buf.subarray(at + 8, at + 8 + len);
    if (kind === "IHDR") header = { width: body.readUInt32BE(0), height: body.readUInt32BE(4), depth: body[8], colour: body[9] };
    if (kind === "IDAT") idat.push(body);
    at += 12 + len;
  }
  assert.deepEqual([header.depth, header.colour], [1, 0], "1-bit grey");
  const raw = zlib.inflateSync(Buffer.concat(idat));
  const stride = header.width / 8 + 1;
  assert.equal(raw.length, stride * header.height);
  const black = (x, y) => {
    assert.equal(raw[y * stride], 0, "filter none");
    return (raw[y * stride + 1 + (x >> 3)] & (0x80 >> (x & 7))) === 0;
  };
  return { ...header, black };
}

describe("ESC/POS to PNG", () => {
  const page = chromiumTicketPage();

  for (const dots of [576, 384]) {
    it(`a kitchen ticket at ${dots} dots comes back dot for dot`, async () => {
      const r = await page.engine().call(pageRaster, { dots, job: { ...kot, paper: dots === 384 ? 58 : 80 } });
      assert.equal(r.error, undefined);
      const bytes = Buffer.from(r.bytes, "base64");
      const { run, output } = decodeFile(bytes, `kot-${dots}`);
      assert.equal(run.status, 0, run.stderr);
      const png = readPng(output);
      assert.equal(png.width, dots);

      // The page's own canvas, with the printer's threshold: every kept row, every dot.
      const px = Buffer.from(r.pixels.data, "base64");
      const canvasBlack = (x, y) => {
        const i = 4 * (y * r.pixels.width + x);
        return 299 * px[i] + 587 * px[i + 1] + 114 * px[i + 2] < 190000;
      };
      let lastInk = -1;
      for (let y = 0; y < r.pixels.height; y++) {
        for (let x = 0; x < dots; x++) if (canvasBlack(x, y)) lastInk = y;
      }
      assert.equal(png.height, lastInk + 1, "the picture ends at the last inked row");
      let inked = 0;
      for (let y = 0; y < png.height; y++) {
        for (let x = 0; x < dots; x++) {
          const b = png.black(x, y);
          if (b !== canvasBlack(x, y)) assert.fail(`dot ${x},${y} differs from the page's canvas`);
          if (b) inked++;
        }
      }
      const share = inked / (png.width * png.height);
      assert.ok(share > 0.01 && share < 0.6, `the picture holds text, not a solid block (${share})`);
    });
  }

  const ticket = Buffer.concat([Buffer.from("1b40", "hex"), Buffer.from("1d76300002000200", "hex"),
    Buffer.from("ff0000ff", "hex"), Buffer.from("1b64051d564200", "hex")]);
  const refused = [
    { name: "a PDF", bytes: Buffer.from("%PDF-1.4\n1 0 obj\n<<>>\nendobj\n"), says: /unexpected byte 0x25/ },
    { name: "plain text", bytes: Buffer.from("Table 7: 2 x naan\n"), says: /unexpected byte/ },
    { name: "an empty stream", bytes: Buffer.alloc(0), says: /does not start the printer/ },
    { name: "initialise and cut, no band", bytes: Buffer.from("1b401d564200", "hex"), says: /no raster band/ },
    { name: "a band cut short", bytes: ticket.subarray(0, 12), says: /ends inside a command/ },
    { name: "bands of two widths", bytes: Buffer.concat([ticket.subarray(0, 14), Buffer.from("1d7630000100010000", "hex")]),
      says: /bands of 2 and 1 bytes/ },
    { name: "double-size raster", bytes: Buffer.from("1b401d76300300010001ff", "hex"), says: /raster mode 3/ },
  ];
  for (const c of refused) {
    it(`${c.name} is refused with a clear error and no picture`, () => {
      const { run, output } = decodeFile(c.bytes, c.name.replace(/\W+/g, "-"));
      assert.equal(run.status, 1);
      assert.match(run.stderr, /not a raster ticket/);
      assert.match(run.stderr, c.says);
      assert.equal(fs.existsSync(output), false);
    });
  }

  describe("as the receiver of a socket queue", () => {
    const receivers = [];
    const start = async (kind) => {
      const r = { lines: [], out: path.join(tmp, `prints-${kind}`) };
      r.port = await new Promise((resolve) => {
        const s = net.createServer().listen(0, "127.0.0.1", () => {
          const p = s.address().port;
          s.close(() => resolve(p));
        });
      });
      r.proc = spawn("python3", [tool, "serve", "--port", String(r.port), "--out", r.out, "--kind", kind],
        { stdio: ["ignore", "pipe", "inherit"] });
      receivers.push(r);
      r.proc.stdout.setEncoding("utf8");
      r.proc.stdout.on("data", (d) => r.lines.push(...d.split("\n").filter(Boolean)));
      for (let i = 0; i < 100; i++) {
        const up = await new Promise((resolve) => {
          const c = net.connect(r.port, "127.0.0.1", () => { c.end(); resolve(true); }).on("error", () => resolve(false));
        });
        if (up) break;
        await new Promise((res) => setTimeout(res, 50));
      }
      r.send = (bytes) => new Promise((resolve, reject) => {
        const c = net.connect(r.port, "127.0.0.1", () => c.end(bytes, resolve)).on("error", reject);
      });
      r.line = async (count) => {
        for (let i = 0; i < 400 && r.lines.length < count; i++) await new Promise((res) => setTimeout(res, 25));
        assert.ok(r.lines.length >= count, "the receiver reported the job");
        return r.lines[count - 1];
      };
      return r;
    };
    let kitchen;
    let receipt;
    before(async () => {
      kitchen = await start("kitchen");
      receipt = await start("receipt");
    });
    after(() => receivers.forEach((r) => r.proc.kill("SIGTERM")));

    it("each job becomes one picture named by time and kind, and one line", async () => {
      await kitchen.send(ticket);
      const line = await kitchen.line(1);
      const m = /^kitchen ticket → (.+-kitchen\.png)$/.exec(line);
      assert.ok(m, line);
      const png = readPng(m[1]);
      assert.deepEqual([png.width, png.height], [16, 2]);
      assert.deepEqual([0, 7, 8, 15].map((x) => png.black(x, 0)), [true, true, false, false]);
      assert.deepEqual([0, 8, 15].map((x) => png.black(x, 1)), [false, true, true]);
    });

    it("a job that is not a raster ticket is kept as bytes and reported, not drawn", async () => {
      await kitchen.send(Buffer.from("hello printer"));
      const line = await kitchen.line(2);
      assert.match(line, /^kitchen: not a raster ticket: .* \(13 bytes kept in .+\.bin\)$/);
      assert.equal(fs.readdirSync(kitchen.out).filter((f) => f.endsWith(".png")).length, 1);
    });

    it("a receipt queue draws each page of the printed PDF", async () => {
      const browser = await (await import("./browser.mjs")).launchChromium();
      let pdf;
      try {
        const p = await browser.newPage();
        await p.setContent("<style>@page{size:80mm 120mm;margin:0}body{margin:0;font:16px sans-serif}</style>" +
          "<h1>Bill 17</h1><p>Total 540</p><div style='break-before:page'>page two</div>");
        pdf = await p.pdf({ preferCSSPageSize: true });
      } finally {
        await browser.close();
      }
      await receipt.send(pdf);
      const first = await receipt.line(1);
      const second = await receipt.line(2);
      const m = /^receipt → (.+-receipt-1\.png)$/.exec(first);
      assert.ok(m, first);
      assert.match(second, /^receipt → .+-receipt-2\.png$/);
      const png = fs.readFileSync(m[1]);
      // 80 mm at 203 dpi.
      assert.equal(Math.round(png.readUInt32BE(16) / 10), Math.round((80 / 25.4) * 203 / 10));
      await receipt.send(Buffer.from("not a pdf"));
      assert.match(await receipt.line(3), /^receipt: not a PDF \(9 bytes kept in .+\.bin\)$/);
    });
  });
});
