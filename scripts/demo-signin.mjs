// The headless demo's user: starts the application through WebDriver (the automation the
// end-to-end tests use), signs in with the demo account and keeps it running until stopped.
// The XDG folders, the display and CUPS_SERVER come from the environment of scripts/demo.sh;
// KV_DEMO_LANG (bn or en), when set, picks the application's language on the login screen.
import { Driven, localOrigin, waitFor } from "../tests/e2e/lib/rig.mjs";
import { DEMO, serviceBase } from "../tests/e2e/lib/standin.mjs";

const screen = (d) => d.execute("return document.getElementById('app')?.dataset.screen ?? null");
const env = {};
for (const k of ["XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_STATE_HOME"]) env[k] = process.env[k];
const lang = process.env.KV_DEMO_LANG;

// A stop that comes while the session is still starting waits for it, so that the driver and
// the application never outlive this script.
let d = null;
let stopping = false;
const stop = async () => {
  stopping = true;
  if (d) await d.stop();
  process.exit(0);
};
process.on("SIGTERM", stop);
process.on("SIGINT", stop);

try {
  d = await Driven.start({ env });
  if (stopping) await stop();
  // The splash checks the service, which asks for a sign-in: the window comes to the login screen.
  await waitFor(async () => {
    const u = await d.url();
    return u.startsWith(`${localOrigin}/index.html#login`) || u.startsWith(`${serviceBase}/desktop/login-needed`);
  }, { timeout: 30000, what: "the login screen" });
  if (!(await d.url()).startsWith(localOrigin)) await d.navigate(`${localOrigin}/index.html#login`);
  await waitFor(async () => (await screen(d)) === "login", { timeout: 15000, what: "the login screen" });
  if (lang === "bn" || lang === "en") await d.click(await d.find(`.lang button[data-lang=${lang}]`));
  for (const [css, text] of [["#em", DEMO.email], ["#pw", DEMO.password]]) {
    await d.execute(`document.querySelector(${JSON.stringify(css)}).value = ""`);
    await d.type(await d.find(css), text);
  }
  await d.click(await d.find("#go"));
  await waitFor(async () => (await d.url()).startsWith(`${serviceBase}/admin`),
    { timeout: 30000, what: "the administration" });
  console.log(`Signed in as ${DEMO.email}: the administration is on screen.`);
} catch (e) {
  console.error(`The demo could not sign in by itself: ${e.message}`);
}
await new Promise(() => {});
