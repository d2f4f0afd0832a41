// Drives the real application through the local screens and saves a picture of each, in both
// languages. The service is the stand-in: a stalled probe holds the splash screen, a 503 answer
// shows the offline screen.
import path from "node:path";
import { Driven, localOrigin, makeHome, sleep, waitFor } from "../tests/e2e/lib/rig.mjs";
import { StandIn } from "../tests/e2e/lib/standin.mjs";
import { screen } from "../tests/e2e/lib/signin.mjs";

const out = process.argv[2];

async function shoot(d, name) {
  await sleep(700);  // the screens fade in over 0.35 s; the splash logo pops in
  await d.screenshot(path.join(out, `${name}.png`));
  console.log(`saved ${name}.png`);
}

async function probe(service, mode) {
  await service.control("DELETE", "/_control/fault");
  if (mode === "stall") await service.control("POST", "/_control/fault", { path: "/desktop/login-needed", mode });
  if (mode === "down") {
    await service.control("POST", "/_control/fault",
      { path: "/desktop/login-needed", mode: "answer", status: 503, body: "", content_type: "text/plain" });
  }
}

async function localPage(d, hash, want) {
  // A change of fragment alone would not load the page again.
  await d.navigate("about:blank");
  await waitFor(async () => (await d.url()) === "about:blank", { what: "a blank page" });
  await d.navigate(`${localOrigin}/index.html${hash}`);
  await waitFor(async () => (await d.url()) === `${localOrigin}/index.html${hash}` &&
    (await d.execute("return document.readyState")) === "complete", { what: `index.html${hash}` });
  await waitFor(async () => (await screen(d)) === want, { timeout: 15000, what: want });
}

const service = await StandIn.start();
const home = makeHome();
let d;
try {
  await probe(service, "stall");
  d = await Driven.start(home);
  for (const lang of ["bn", "en"]) {
    await localPage(d, "#login", "login");
    await d.click(await d.find(`.lang button[data-lang=${lang}]`));
    await d.execute("document.activeElement.blur()");
    await shoot(d, `login-${lang}`);
    await probe(service, "stall");
    await localPage(d, "", "splash");
    await shoot(d, `splash-${lang}`);
    await probe(service, "down");
    await localPage(d, "", "offline");
    await shoot(d, `offline-${lang}`);
  }
} finally {
  await d?.stop();
  await service.stop();
  home.remove();
}
