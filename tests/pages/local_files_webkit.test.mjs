// The local files as WebKitGTK receives them from the application's own scheme handler: a style
// sheet is only applied when it arrives as text/css (the handler sends nosniff), an image must
// arrive whole, and the top page is read as UTF-8 HTML.
import assert from "node:assert/strict";
import { test } from "node:test";
import { appView } from "./webkit_app.mjs";

const app = appView();

test("the local files arrive whole and with their types", async () => {
  const seen = await app.driven.executeAsync(`
    const done = arguments[0];
    const img = new Image();
    const link = document.createElement("link");
    link.rel = "stylesheet";
    link.media = "print";  // read, but nothing changes on screen
    link.href = "printer.css?probe";
    const loaded = (el) => new Promise((ok) => { el.onload = () => ok(true); el.onerror = () => ok(false); });
    const waits = [loaded(img), loaded(link)];
    img.src = "logo.png?probe";
    document.head.appendChild(link);
    Promise.all(waits).then(([imgOk, cssOk]) => {
      let rules = -1;
      try { rules = link.sheet ? link.sheet.cssRules.length : -1; } catch (e) { rules = -2; }
      link.remove();
      done({ imgOk, width: img.naturalWidth, cssOk, rules,
             type: document.contentType, charset: document.characterSet });
    });`);
  assert.equal(seen.imgOk, true, "logo.png loads");
  assert.ok(seen.width > 0, `logo.png decodes (width ${seen.width})`);
  assert.equal(seen.cssOk, true, "printer.css is taken as a style sheet");
  assert.ok(seen.rules > 0, `printer.css has its rules (${seen.rules})`);
  assert.equal(seen.type, "text/html");
  assert.equal(seen.charset, "UTF-8");
});
