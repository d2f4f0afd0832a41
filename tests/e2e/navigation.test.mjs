// The main window's navigation policy in the real application against the stand-in service: the
// sign-in road into the administration, links that stay and links that leave (recorded by the
// default-browser stand-in of the rig), refused addresses, iframes, hop hosts, sign-out and
// expiry.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  Driven, closeWindow, findWindows, localOrigin, makeHome, sleep, waitFor,
} from "./lib/rig.mjs";
import { SERVICE_PORT, StandIn, serviceBase, waitForFreePort } from "./lib/standin.mjs";
import { loginScreen, onPage, screen, signIn } from "./lib/signin.mjs";

const partner = `https://127.0.0.1:${SERVICE_PORT}`;

// Clicks a link on the current page and gives the window time to do whatever it does.
async function clickLink(d, id) {
  await d.execute(`document.getElementById(${JSON.stringify(id)}).click()`);
  await sleep(400);
}

async function stays(d, url) {
  assert.equal(await d.url(), url);
  assert.equal(await d.execute("return location.href"), url);
}

test("sign-in, links that stay and leave, refusals, iframes, hop hosts, sign-out and expiry", async () => {
  await waitForFreePort();
  const service = await StandIn.start();
  const home = makeHome();
  const d = await Driven.start(home);
  try {
    // ---- the sign-in road --------------------------------------------------------------------
    await signIn(d);
    // The link token went to the application, never to a page.
    assert.equal((await service.requests("/desktop/enter")).length, 1);
    assert.equal((await service.requests("/desktop/linked")).length, 0);
    // The page script is in the administration.
    assert.deepEqual(await d.execute("return [window.__kvDesk, window.__kvDeskQ]"), [1, 1]);

    // ---- links ---------------------------------------------------------------------------------
    await d.execute("document.querySelector('nav a[href=\"/admin/orders\"]').click()");
    await onPage(d, `${serviceBase}/admin/orders`);

    await d.navigate(`${serviceBase}/admin/links`);
    await onPage(d, `${serviceBase}/admin/links`);
    const links = `${serviceBase}/admin/links`;

    await clickLink(d, "help"); // target=_blank, another site
    await clickLink(d, "blog"); // a service page outside the administration
    await clickLink(d, "http"); // plain http to the service itself
    await d.execute("window.open('/admin/orders?from=script')");
    await sleep(400);
    await stays(d, links);
    await waitFor(() => home.openedUrls().length === 4, { what: "four addresses in the browser" });
    assert.deepEqual(home.openedUrls(), [
      "https://help.example/guide",
      `${serviceBase}/blog`,
      `http://localhost:${SERVICE_PORT}/admin`,
      `${serviceBase}/admin/orders?from=script`,
    ]);
    assert.equal((await service.requests("/blog")).length, 0, "the window never loaded the blog");

    // Refused: a local file, and the desktop link on a sub-domain.
    await clickLink(d, "file");
    await clickLink(d, "sub-linked");
    await stays(d, links);
    assert.equal(home.openedUrls().length, 4);

    // ---- hop hosts -----------------------------------------------------------------------------
    // Admitted from a service page: the partner stays in the window.
    await clickLink(d, "hop");
    // Test builds learn to trust the stand-in's certificate for a new host name from a failed
    // first load (webkit.tls.cpp), and that first load now and then ends on a blank page instead
    // of loading again: the partner is then simply followed a second time.
    const first = await waitFor(async () => {
      const href = await d.execute("return location.href");
      return href === `${partner}/kv-admin-hop` || href === "about:blank" ? href : null;
    }, { what: "the partner's page" });
    if (first === "about:blank") {
      await d.navigate(links);
      await onPage(d, links);
      await clickLink(d, "hop");
    }
    await onPage(d, `${partner}/kv-admin-hop`);
    await clickLink(d, "next");
    await onPage(d, `${partner}/kv-admin-hop/next`);
    // A partner page cannot admit yet another site: that one opens in the browser.
    await clickLink(d, "other-hop");
    await stays(d, `${partner}/kv-admin-hop/next`);
    await waitFor(() => home.openedUrls().length === 5, { what: "the other partner in the browser" });
    assert.equal(home.openedUrls()[4], `https://127.0.0.2:${SERVICE_PORT}/kv-admin-hop`);

    // Iframes of a service page load normally, even ones the policy would send to the browser
    // were they the window's own page. (The partner's frame comes now that the window trusts the
    // stand-in's certificate for that name: in test builds it learns that from a page load.)
    await d.navigate(`${serviceBase}/admin/frames`);
    await onPage(d, `${serviceBase}/admin/frames`);
    await waitFor(() => d.execute(
      "return document.getElementById('frame').contentDocument?.title === 'Get started'"),
    { what: "the service page in the iframe" });
    await waitFor(async () => (await service.requests("/partner-frame")).length >= 1,
      { what: "the partner's page in the iframe" });
    assert.equal((await service.requests("/get-started")).length >= 1, true);

    // A service page never moves the window to a local page: only the application does.
    await d.navigate(`${localOrigin}/index.html#login`);
    await sleep(400);
    await stays(d, `${serviceBase}/admin/frames`);

    // ---- closing while linked goes to the tray -------------------------------------------------
    await d.navigate(`${serviceBase}/admin`);
    await onPage(d, `${serviceBase}/admin`);
    const [win] = await waitFor(async () => {
      const ids = await findWindows("Kelvora", { visible: true });
      return ids.length ? ids : null;
    }, { what: "the main window" });
    await closeWindow(win);
    await waitFor(async () => (await findWindows("Kelvora", { visible: true })).length === 0,
      { what: "the window hidden to the tray" });
    assert.equal(await d.url(), `${serviceBase}/admin`, "the application is still running");

    // ---- expiry: back to the login screen, no note, nothing wiped --------------------------------
    await d.navigate(`${serviceBase}/desktop/login-needed`);
    await loginScreen(d);
    assert.equal(await d.execute("return document.getElementById('bye').hidden"), true);
    // The web session survived: resuming goes straight back into the administration.
    await d.navigate(`${serviceBase}/desktop/resume`);
    await onPage(d, `${serviceBase}/admin`, 20000);

    // ---- sign-out on the service ----------------------------------------------------------------
    await d.execute("localStorage.setItem('kv_probe', 'still here')");
    await clickLink(d, "logout");
    await loginScreen(d);
    assert.equal(await d.url(), `${localOrigin}/index.html#login?bye=1`);
    assert.equal(await d.execute("return document.getElementById('bye').hidden"), false);
    assert.match(await d.execute("return document.getElementById('bye').textContent.trim()"),
      /^(আপনি লগআউট করেছেন।|You have logged out\.)$/);
    // Nor can a site admit itself: straight from the local page, the partner goes to the browser.
    await d.navigate(`https://127.0.0.3:${SERVICE_PORT}/kv-admin-hop`);
    await waitFor(() => home.openedUrls().length === 6, { what: "the self-admitting partner" });
    assert.equal(home.openedUrls()[5], `https://127.0.0.3:${SERVICE_PORT}/kv-admin-hop`);
    assert.ok((await d.url()).startsWith(`${localOrigin}/index.html`));
    // The web view's cookies are gone: the service no longer knows this window...
    const before = (await service.requests("/desktop/resume")).length;
    await d.navigate(`${serviceBase}/desktop/resume`);
    await loginScreen(d);
    const resumes = await service.requests("/desktop/resume");
    assert.equal(resumes.length, before + 1);
    assert.ok(!(resumes.at(-1).headers.cookie ?? "").includes("kv_session"));
    // ...and so is the storage of the service's pages.
    await signIn(d);
    assert.equal(await d.execute("return localStorage.getItem('kv_probe')"), null);
  } finally {
    await d.stop();
    await service.stop();
    home.remove();
  }
});
