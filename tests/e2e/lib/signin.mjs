// The local login screen and the sign-in road, driven as a user would, for every end-to-end test
// that needs a signed-in window.
import { localOrigin, waitFor } from "./rig.mjs";
import { DEMO, serviceBase } from "./standin.mjs";

// Which of the local screens the window shows (splash, login, offline...), null on other pages.
export const screen = (d) => d.execute("return document.getElementById('app')?.dataset.screen ?? null");

// Types into a field as a user would, after clearing what a previous attempt left there.
export async function fill(d, css, text) {
  await d.execute(`document.querySelector(${JSON.stringify(css)}).value = ""`);
  await d.type(await d.find(css), text);
}

// Waits for the document itself to be `url` and loaded (the view's address can run ahead of it).
export async function onPage(d, url, timeout = 20000) {
  await waitFor(() => d.execute(
    `return location.href === ${JSON.stringify(url)} && document.readyState === "complete"`),
  { timeout, what: `page ${url}` });
}

// Test builds learn to trust the stand-in's certificate for a new name from a failed first load
// of the window (webkit.tls.cpp); a frame learns nothing. The window visits the name once first.
export async function visit(d, url) {
  for (let i = 0; i < 3; i++) {
    await d.navigate(url);
    const href = await waitFor(async () => {
      const h = await d.execute("return location.href");
      return h === url || h === "about:blank" ? h : null;
    }, { timeout: 20000, what: url }).catch(() => null);
    if (href === url) return;
  }
  await onPage(d, url);
}

// The road from the splash to the login screen can take long on a loaded machine.
export async function loginScreen(d, timeout = 30000) {
  await waitFor(async () => (await d.execute("return location.href")).startsWith(`${localOrigin}/index.html`) &&
    (await screen(d)) === "login", { timeout, what: "the login screen" }).catch(async (e) => {
    // What the application said last, for a road that stalls on a loaded machine.
    const said = String(d.log?.() ?? "").split("\n").slice(-20).join("\n");
    throw new Error(`${e.message} at ${await d.url()} (${await d.execute(
      "return location.href + ' ' + (document.getElementById('app')?.dataset.screen ?? document.title)")})` +
      `\napplication:\n${said}`);
  });
}

// The whole road with the demo account: the login screen, sign-in, entry, the link handed over,
// the administration.
export async function signIn(d, account = DEMO) {
  await loginScreen(d);
  await fill(d, "#em", account.email);
  await fill(d, "#pw", account.password);
  await d.click(await d.find("#go"));
  await onPage(d, `${serviceBase}/admin`, 30000);
}
