// Serves ui/ to a Chromium page from a private https origin with the same content security policy
// and per-load style nonce as the application's own local-page server, so that a page that breaks
// the policy fails here too. Nothing else is reachable from the page.
import { readFile } from "node:fs/promises";
import { randomBytes } from "node:crypto";
import path from "node:path";
import { uiDir } from "./browser.mjs";

export const origin = "https://kelvora.test";

const types = {
  ".html": "text/html; charset=utf-8",
  ".js": "text/javascript; charset=utf-8",
  ".css": "text/css; charset=utf-8",
  ".png": "image/png",
  ".svg": "image/svg+xml",
  ".json": "application/json; charset=utf-8",
};

export function contentPolicy(styleNonce) {
  const style = "style-src 'self' 'unsafe-inline'" + (styleNonce ? ` 'nonce-${styleNonce}'` : "");
  return `default-src 'self'; img-src 'self' data:; ${style}; font-src 'self' data:; script-src 'self'; connect-src 'none'`;
}

// Opens ui/<name> in a new page. `violations` collects every policy complaint the page logs.
export async function openLocalPage(browser, name, options = {}) {
  const context = await browser.newContext(options.context ?? {});
  const page = await context.newPage();
  const violations = [];
  const errors = [];
  page.on("console", (msg) => {
    if (/Content Security Policy/i.test(msg.text())) violations.push(msg.text());
  });
  page.on("pageerror", (e) => errors.push(String(e)));
  await context.route("**/*", async (route) => {
    const url = new URL(route.request().url());
    if (url.origin !== origin) return route.abort("blockedbyclient");
    const rel = decodeURIComponent(url.pathname === "/" ? "/index.html" : url.pathname);
    const file = path.join(uiDir, rel);
    if (!file.startsWith(uiDir + path.sep)) return route.fulfill({ status: 404, body: "not found" });
    let body;
    try {
      body = await readFile(file);
    } catch {
      return route.fulfill({ status: 404, body: "not found" });
    }
    const ext = path.extname(file);
    let nonce = "";
    if (ext === ".html" && body.includes("__KV_STYLE_NONCE__")) {
      nonce = randomBytes(16).toString("base64url");
      body = Buffer.from(body.toString("utf8").replaceAll("__KV_STYLE_NONCE__", nonce));
    }
    return route.fulfill({
      status: 200,
      body,
      headers: {
        "content-type": types[ext] ?? "application/octet-stream",
        "content-security-policy": contentPolicy(nonce),
        "x-content-type-options": "nosniff",
      },
    });
  });
  await page.goto(`${origin}/${name}`);
  return { page, context, violations, errors };
}
