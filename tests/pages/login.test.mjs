// The local start, login and offline screens in Chromium, with a scripted bridge.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { launchChromium } from "./browser.mjs";
import { openPage } from "./bridged_page.mjs";

let browser;
before(async () => { browser = await launchChromium(); });
after(async () => { await browser?.close(); });

const TEXTS = [
  ["প্রস্তুত হচ্ছে…", "Getting ready…"],
  ["আপনার ব্যবসা, এক জায়গায়", "Your business, in one place"],
  ["অর্ডার, কিচেন, বিল, পণ্য আর গ্রাহক — সব আপনার পিসি থেকে, দ্রুত আর সহজে।",
    "Orders, kitchen, bills, products and customers — all from your PC, fast and simple."],
  ["দ্রুত, নিজের জানালায়", "Fast, in its own window"],
  ["নতুন অর্ডারের সাথে সাথে খবর", "Know about new orders at once"],
  ["নিরাপদ লগইন", "Secure sign-in"],
  ["স্বাগতম", "Welcome back"],
  ["আপনার ওয়েবসাইটের অ্যাকাউন্ট দিয়ে লগইন করুন", "Log in with your website account"],
  ["আপনি লগআউট করেছেন।", "You have logged out."],
  ["ইমেইল", "Email"],
  ["পাসওয়ার্ড", "Password"],
  ["পাসওয়ার্ড ভুলে গেছেন?", "Forgot password?"],
  ["লগইন", "Log in"],
  ["নতুন?", "New here?"],
  ["নতুন অ্যাকাউন্ট খুলুন", "Create an account"],
  ["অ্যাকাউন্ট খোলা হবে ব্রাউজারে। শেষ হলে এখানে ফিরে লগইন করুন।",
    "Sign-up opens in your browser. When it is done, come back and log in here."],
  ["ইন্টারনেট সংযোগ নেই", "No internet connection"],
  ["সংযোগ ফিরলেই নিজে থেকে চালু হবে।", "Kelvora will continue by itself as soon as you are back online."],
  ["পেজটি বারবার বন্ধ হয়ে যাচ্ছে", "The page keeps stopping"],
  ["পেজটি পরপর কয়েকবার বন্ধ হয়ে গেছে। কিছুক্ষণ পরে নিজে থেকে আবার চেষ্টা করবে।",
    "The page stopped several times in a row. Kelvora will try again by itself in a little while."],
  ["আবার চেষ্টা করুন", "Try again"],
];
const EMPTY = { bn: "ইমেইল আর পাসওয়ার্ড দুটোই লিখুন।", en: "Enter both your email and password." };
const FAILED = { bn: "লগইন করা যায়নি, আবার চেষ্টা করুন।", en: "Could not log in, please try again." };
const SETUP = { bn: "ওয়েবে সেটআপ শেষ করুন", en: "Finish setup on the web" };

const visible = (p, sel) => p.page.isVisible(sel);
const text = (p, sel) => p.page.textContent(sel);

describe("language", () => {
  test("every text of the screens in both languages, Bengali first", async () => {
    const p = await openPage(browser, "index.html", { hash: "#login" });
    try {
      assert.equal(await p.page.title(), "Kelvora");
      assert.equal(await p.page.getAttribute("html", "lang"), "bn");
      assert.deepEqual(await p.calls("set_lang"), [{ cmd: "set_lang", args: { lang: "bn" } }]);
      const shown = async () => p.page.$$eval("[data-bn]", (els) =>
        els.map((e) => [e.dataset.bn, e.dataset.en, e.textContent]));
      const bn = await shown();
      for (const [b, e] of TEXTS) {
        assert.ok(bn.some(([xb, xe, t]) => xb === b && xe === e && t === b), `${e} is missing`);
      }
      assert.equal(bn.length, TEXTS.length, "no text without its pair in the table");
      assert.equal(await p.page.getAttribute("#eye", "aria-label"), "পাসওয়ার্ড দেখুন");
      assert.equal(await p.page.getAttribute(".lang", "aria-label"), "Language");
      assert.deepEqual(await p.page.$$eval(".lang button", (bs) => bs.map((b) => [b.dataset.lang, b.textContent, b.className])),
        [["bn", "বাংলা", "on"], ["en", "English", ""]]);

      await p.page.click(".lang button[data-lang=en]");
      assert.equal(await p.page.getAttribute("html", "lang"), "en");
      for (const [, e, t] of await shown()) assert.equal(t, e);
      assert.equal(await p.page.getAttribute("#eye", "aria-label"), "Show password");
      assert.equal(await p.page.getAttribute(".lang button[data-lang=en]", "class"), "on");
      assert.equal(await p.page.getAttribute(".lang button[data-lang=bn]", "class"), "");
      assert.deepEqual((await p.calls("set_lang")).map((c) => c.args.lang), ["bn", "en"]);
      assert.equal(await p.page.evaluate(() => localStorage.getItem("kv_lang")), "en");
      assert.deepEqual(await p.page.$$eval(".wordmark", (els) => els.map((e) => e.textContent)), ["kelvora", "kelvora"]);
      assert.deepEqual(p.errors, [], "no script error and nothing the content policy refused");
    } finally {
      await p.close();
    }
  });

  test("the choice survives a reload (after a sign-out) and is told to the application again", async () => {
    const first = await openPage(browser, "index.html", { hash: "#login" });
    await first.page.click(".lang button[data-lang=en]");
    const again = await openPage(browser, "index.html", { hash: "#login?bye=1", context: first.context });
    try {
      assert.equal(await again.page.getAttribute("html", "lang"), "en");
      assert.equal(await text(again, "#bye"), "You have logged out.");
      assert.deepEqual(await again.calls("set_lang"), [{ cmd: "set_lang", args: { lang: "en" } }]);
    } finally {
      await again.page.close();
      await first.close();
    }
  });

  test("stored values and storage failures", async () => {
    const cases = [
      { name: "stored English", storage: { kv_lang: "en" }, lang: "en" },
      { name: "stored nonsense", storage: { kv_lang: "fr" }, lang: "bn" },
      { name: "storage that throws", brokenStorage: true, lang: "bn" },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { hash: "#login", ...c });
      try {
        assert.equal(await p.page.getAttribute("html", "lang"), c.lang, c.name);
        assert.deepEqual((await p.calls("set_lang")).map((x) => x.args.lang), [c.lang], c.name);
        if (c.brokenStorage) {
          await p.page.click(".lang button[data-lang=en]");
          assert.equal(await text(p, "#lh"), "Welcome back", c.name);
        }
        assert.deepEqual(p.errors, [], c.name);
      } finally {
        await p.close();
      }
    }
  });
});

describe("start", () => {
  test("the fragment decides the first screen", async () => {
    const cases = [
      { hash: "", screen: "splash", bye: false, checks: true },
      { hash: "#login", screen: "login", bye: false, checks: false },
      { hash: "#login?bye=1", screen: "login", bye: true, checks: false },
      { hash: "#relogin", screen: "splash", bye: false, checks: true },
      { hash: "#x?login", screen: "splash", bye: false, checks: true },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { hash: c.hash, plan: { start: [{ hold: true }] } });
      try {
        assert.equal(await p.screen(), c.screen, c.hash);
        assert.equal(await visible(p, "#bye"), c.bye, c.hash);
        assert.equal(await text(p, "#ver"), "v0.8.0");
        await p.page.clock.runFor(699);
        assert.equal((await p.calls("start")).length, 0, c.hash);
        await p.page.clock.runFor(1);
        assert.equal((await p.calls("start")).length, c.checks ? 1 : 0, c.hash);
      } finally {
        await p.close();
      }
    }
  });

  test("sent back while still on this page (the service turned the window around)", async () => {
    const cases = [
      { hash: "#login", bye: false },
      { hash: "#login?bye=1", bye: true },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { plan: { start: [{ value: true }] } });
      try {
        await p.page.clock.runFor(700);
        assert.equal((await p.calls("start")).length, 1);
        assert.equal(await p.screen(), "splash");
        await p.page.evaluate((h) => { location.hash = h; }, c.hash);
        await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "login");
        assert.equal(await visible(p, "#bye"), c.bye, c.hash);
        assert.equal((await p.calls("start")).length, 1, "no new start check");
      } finally {
        await p.close();
      }
    }
  });

  test("after a retry that found the service, no check is left to send the window off again", async () => {
    const p = await openPage(browser, "index.html", { plan: { start: [{ value: false }, { value: true }] } });
    try {
      await p.page.clock.runFor(700);
      assert.equal(await p.screen(), "offline");
      await p.page.click("#retry");
      await p.page.waitForFunction(() => !document.getElementById("retry").classList.contains("busy"));
      await p.page.evaluate(() => { location.hash = "#login"; });
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "login");
      await p.page.clock.runFor(13000);
      assert.equal((await p.calls("start")).length, 2);
      assert.equal(await p.screen(), "login");
    } finally {
      await p.close();
    }
  });

  test("a retry whose check fails leaves no earlier check to send the window off the login screen", async () => {
    const p = await openPage(browser, "index.html", { plan: { start: [{ value: false }, { error: "boom" }, { value: true }] } });
    try {
      await p.page.clock.runFor(700);
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "offline");
      await p.page.click("#retry");
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "login");
      await p.page.clock.runFor(13000);
      assert.equal((await p.calls("start")).length, 2);
      assert.equal(await p.screen(), "login");
    } finally {
      await p.close();
    }
  });

  test("the answers of the start check", async () => {
    const cases = [
      { name: "reachable: the window leaves", answer: { value: true }, screen: "splash", again: 0 },
      { name: "unreachable: offline, checked again every 6 s", answer: { value: false }, screen: "offline", again: 1 },
      { name: "the command fails: login", answer: { error: "boom" }, screen: "login", again: 0 },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { plan: { start: [c.answer] } });
      try {
        await p.page.clock.runFor(700);
        await p.page.waitForFunction((s) => document.getElementById("app").dataset.screen === s, c.screen);
        await p.page.clock.runFor(5999);
        assert.equal((await p.calls("start")).length, 1, c.name);
        await p.page.clock.runFor(1);
        assert.equal((await p.calls("start")).length, 1 + c.again, c.name);
        await p.page.clock.runFor(6000);
        assert.equal((await p.calls("start")).length, 1 + 2 * c.again, c.name);
        assert.deepEqual((await p.calls("start"))[0].args, undefined);
      } finally {
        await p.close();
      }
    }
  });

  test("sent to #offline by the application: the offline screen, no check of its own, Try again checks", async () => {
    const p = await openPage(browser, "index.html", { hash: "#offline", plan: { start: [{ value: true }] } });
    try {
      assert.equal(await p.screen(), "offline");
      // The application tries again by itself after a while: the page does not start a series.
      await p.page.clock.runFor(60000);
      assert.equal((await p.calls("start")).length, 0);
      await p.page.click("#retry");
      assert.equal((await p.calls("start")).length, 1);
    } finally {
      await p.close();
    }
  });

  test("sent to #stopped (the web engine kept stopping): the offline screen says so, in both languages", async () => {
    const network = { bn: ["ইন্টারনেট সংযোগ নেই", "সংযোগ ফিরলেই নিজে থেকে চালু হবে।"],
      en: ["No internet connection", "Kelvora will continue by itself as soon as you are back online."] };
    const stopped = { bn: ["পেজটি বারবার বন্ধ হয়ে যাচ্ছে",
      "পেজটি পরপর কয়েকবার বন্ধ হয়ে গেছে। কিছুক্ষণ পরে নিজে থেকে আবার চেষ্টা করবে।"],
    en: ["The page keeps stopping",
      "The page stopped several times in a row. Kelvora will try again by itself in a little while."] };
    // What the offline screen shows of its heading and line: only what is visible.
    const said = (p) => p.page.$$eval("#offline h1, #offline p",
      (els) => els.filter((e) => e.offsetParent !== null).map((e) => e.textContent));
    const cases = [
      { name: "loaded with #stopped", hash: "#stopped", first: stopped },
      { name: "loaded with #offline", hash: "#offline", first: network },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { hash: c.hash, plan: { start: [{ value: true }] } });
      try {
        assert.equal(await p.screen(), "offline", c.name);
        assert.deepEqual(await said(p), c.first.bn, c.name);
        // The language buttons live on the login screen, hidden here: the choice made there.
        await p.page.$eval(".lang button[data-lang=en]", (b) => b.click());
        assert.deepEqual(await said(p), c.first.en, c.name);
        // Sent there again for the other reason, without a new load: the text follows.
        const other = c.first === stopped ? "#offline" : "#stopped";
        await p.page.evaluate((h) => { location.hash = h; }, other);
        const expected = (c.first === stopped ? network : stopped).en;
        await p.page.waitForFunction((t) => [...document.querySelectorAll("#offline h1")]
          .some((e) => e.offsetParent !== null && e.textContent === t), expected[0]);
        assert.deepEqual(await said(p), expected, c.name);
        // No check of its own; Try again checks at once.
        await p.page.clock.runFor(60000);
        assert.equal((await p.calls("start")).length, 0, c.name);
        await p.page.click("#retry");
        assert.equal((await p.calls("start")).length, 1, c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("sent to #offline while still on this page: the offline screen, no check of its own left, Try again checks", async () => {
    // The window could not get to the service from the splash (a load that failed or never got
    // an answer), or the page's own offline series was running: the application's back-off
    // takes over from here.
    const cases = [
      { name: "from the splash, the window on its way", start: { value: true }, before: "splash" },
      { name: "from the page's own offline series", start: { value: false }, before: "offline" },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { plan: { start: [c.start, { value: true }] } });
      try {
        await p.page.clock.runFor(700);
        await p.page.waitForFunction((s) => document.getElementById("app").dataset.screen === s, c.before);
        await p.page.evaluate(() => { location.hash = "#offline"; });
        await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "offline");
        await p.page.clock.runFor(60000);
        assert.equal((await p.calls("start")).length, 1, c.name);
        assert.equal(await p.screen(), "offline", c.name);
        await p.page.click("#retry");
        assert.equal((await p.calls("start")).length, 2, c.name);
      } finally {
        await p.close();
      }
    }
  });

  test("offline: retry runs a check at once and shows its spinner; an online event checks too", async () => {
    const p = await openPage(browser, "index.html", { plan: { start: [{ value: false }] } });
    try {
      await p.page.clock.runFor(700);
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "offline");
      await p.plan("start", [{ hold: true }]);
      await p.page.click("#retry");
      assert.equal((await p.calls("start")).length, 2);
      assert.equal(await p.page.getAttribute("#retry", "class"), "primary busy");
      assert.ok(await visible(p, "#retry .spinner"));
      await p.page.click("#retry", { force: true });
      assert.equal((await p.calls("start")).length, 2, "a busy button ignores clicks");
      await p.settle("start", { value: false });
      await p.page.waitForFunction(() => !document.getElementById("retry").classList.contains("busy"));

      // The retry answer replaced the timer: the next check is 6 s after it, not two checks.
      await p.plan("start", [{ value: false }]);
      await p.page.evaluate(() => window.dispatchEvent(new Event("online")));
      assert.equal((await p.calls("start")).length, 3);
      await p.page.clock.runFor(6000);
      assert.equal((await p.calls("start")).length, 4);
    } finally {
      await p.close();
    }
  });

  test("an online event on another screen does nothing", async () => {
    const p = await openPage(browser, "index.html", { hash: "#login" });
    try {
      await p.page.evaluate(() => window.dispatchEvent(new Event("online")));
      assert.equal((await p.calls("start")).length, 0);
    } finally {
      await p.close();
    }
  });
});

describe("login", () => {
  async function loginPage(answer, lang = "bn") {
    const p = await openPage(browser, "index.html", { hash: "#login", plan: { login: [answer] },
      storage: { kv_lang: lang } });
    await p.page.clock.runFor(60);
    return p;
  }

  test("focus goes to the email field, or to the password when an email is there", async () => {
    const cases = [{ email: "", focus: "em" }, { email: "a@b.c", focus: "pw" }, { email: "\u00a0", focus: "pw" }];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { plan: { start: [{ error: "no service" }] } });
      try {
        await p.page.evaluate((v) => { document.getElementById("em").value = v; }, c.email);
        await p.page.clock.runFor(700);
        await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "login");
        await p.page.clock.runFor(59);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), "", JSON.stringify(c));
        await p.page.clock.runFor(1);
        assert.equal(await p.page.evaluate(() => document.activeElement.id), c.focus, JSON.stringify(c));
      } finally {
        await p.close();
      }
    }
  });

  test("the outcomes of a login", async () => {
    const cases = [
      { name: "signed in", answer: { value: { ok: true, code: "ok", msg_bn: "", msg_en: "", url: null } },
        busy: true, password: "", error: null },
      { name: "wrong password", answer: { value: { ok: false, code: "wrong", msg_bn: "ভুল", msg_en: "Wrong", url: null } },
        busy: false, password: "", focus: "pw", error: { bn: "ভুল", en: "Wrong" } },
      { name: "no site with url", answer: { value: { ok: false, code: "no_site", msg_bn: "সাইট নেই", msg_en: "No site", url: "https://kelvora.app/get-started" } },
        busy: false, password: "  secret ", error: { bn: "সাইট নেই", en: "No site" }, setup: true },
      { name: "no site without url", answer: { value: { ok: false, code: "no_site", msg_bn: "সাইট নেই", msg_en: "No site", url: null } },
        busy: false, password: "  secret ", error: { bn: "সাইট নেই", en: "No site" }, setup: false },
      { name: "offline", answer: { value: { ok: false, code: "offline", msg_bn: "অফলাইন", msg_en: "Offline", url: null } },
        busy: false, password: "  secret ", error: { bn: "অফলাইন", en: "Offline" } },
      { name: "the command fails", answer: { error: "unexpected answer" },
        busy: false, password: "  secret ", error: FAILED },
    ];
    for (const lang of ["bn", "en"]) {
      for (const c of cases) {
        const name = `${c.name} (${lang})`;
        const p = await loginPage(c.answer, lang);
        try {
          await p.page.fill("#em", "\u00a0 cashier@shop.test \u00a0");
          await p.page.fill("#pw", "  secret ");
          await p.page.click("#go");
          await p.page.waitForFunction(() => window.__calls.some((x) => x.cmd === "login"));
          await p.page.waitForTimeout(20);
          assert.deepEqual((await p.calls("login"))[0].args, { email: "cashier@shop.test", password: "  secret " }, name);
          assert.equal((await p.page.getAttribute("#go", "class")).includes("busy"), c.busy, name);
          assert.equal(await p.page.inputValue("#pw"), c.password, name);
          assert.equal(await p.page.inputValue("#em"), "\u00a0 cashier@shop.test \u00a0", name);
          if (c.focus) assert.equal(await p.page.evaluate(() => document.activeElement.id), c.focus, name);
          if (!c.error) {
            assert.equal(await visible(p, "#err"), false, name);
          } else {
            assert.equal(await visible(p, "#err"), true, name);
            assert.equal(await p.page.getAttribute("#err", "role"), "alert");
            const setup = await p.page.$("#err button.act");
            assert.equal(!!setup, !!c.setup, name);
            const own = await p.page.evaluate(() => document.getElementById("err").firstChild.textContent);
            assert.equal(own, c.error[lang], name);
            if (setup) {
              assert.equal(await setup.textContent(), SETUP[lang], name);
              await setup.click();
              assert.deepEqual(await p.calls("open_web"), [{ cmd: "open_web", args: { path: "/get-started" } }], name);
            }
          }
        } finally {
          await p.close();
        }
      }
    }
  });

  test("empty fields are refused without asking the application", async () => {
    const cases = [["   ", "pw"], ["a@b.c", ""], ["", ""], [" \u00a0 ", "x"]];
    for (const [email, password] of cases) {
      const p = await loginPage({ value: null }, "en");
      try {
        await p.page.fill("#em", email);
        await p.page.fill("#pw", password);
        await p.page.press("#pw", "Enter");
        assert.equal(await text(p, "#err"), EMPTY.en);
        assert.equal((await p.calls("login")).length, 0);
      } finally {
        await p.close();
      }
    }
  });

  test("a double click sends one request; a new attempt hides the old messages", async () => {
    const p = await openPage(browser, "index.html", { hash: "#login?bye=1", plan: { login: [{ hold: true }] } });
    try {
      assert.ok(await visible(p, "#bye"));
      await p.page.fill("#em", "a@b.c");
      await p.page.fill("#pw", "pw");
      await p.page.dblclick("#go");
      await p.page.press("#pw", "Enter");
      assert.equal((await p.calls("login")).length, 1);
      assert.equal(await visible(p, "#bye"), false);
      assert.ok(await visible(p, "#go .spinner"));
      const style = await p.page.$eval("#go", (b) => [getComputedStyle(b).pointerEvents, getComputedStyle(b).filter]);
      assert.equal(style[0], "none");
      assert.notEqual(style[1], "none");
      await p.settle("login", { value: { ok: false, code: "wrong", msg_bn: "ভুল", msg_en: "Wrong" } });
      await p.page.waitForFunction(() => !document.getElementById("err").hidden);
      await p.page.fill("#pw", "pw2");
      await p.plan("login", [{ hold: true }]);
      await p.page.click("#go");
      assert.equal(await visible(p, "#err"), false, "the old error goes while the new attempt runs");
    } finally {
      await p.close();
    }
  });

  test("the other controls", async () => {
    const p = await openPage(browser, "index.html", { hash: "#login" });
    try {
      await p.page.fill("#pw", "secret");
      await p.page.click("#eye");
      assert.equal(await p.page.getAttribute("#pw", "type"), "text");
      assert.equal(await p.page.getAttribute("#eye", "aria-pressed"), "true");
      assert.equal(await p.page.evaluate(() => document.activeElement.id), "pw");
      await p.page.click("#eye");
      assert.equal(await p.page.getAttribute("#pw", "type"), "password");
      assert.equal(await p.page.getAttribute("#eye", "aria-pressed"), "false");
      await p.page.click("#forgot");
      await p.page.click("#signup");
      assert.deepEqual((await p.calls("open_web")).map((c) => c.args.path), ["/password/reset", "/get-started"]);
      const form = await p.page.$eval("#lf", (f) => [f.noValidate, f.getAttribute("autocomplete")]);
      assert.deepEqual(form, [true, "on"]);
      const fields = await p.page.$$eval("#em, #pw", (els) => els.map((e) =>
        [e.type, e.name, e.getAttribute("autocomplete"), e.getAttribute("spellcheck")]));
      assert.deepEqual(fields, [["email", "email", "username", "false"], ["password", "password", "current-password", null]]);
    } finally {
      await p.close();
    }
  });
});

describe("without the application", () => {
  test("every call fails with \"no app\": the start check ends on the login screen", async () => {
    const p = await openPage(browser, "index.html", { bridge: false });
    try {
      assert.equal(await p.screen(), "splash");
      await p.page.clock.runFor(700);
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "login");
      assert.equal(await text(p, "#ver"), "");
      await p.page.fill("#em", "a@b.c");
      await p.page.fill("#pw", "x");
      await p.page.click("#go");
      await p.page.waitForFunction(() => !document.getElementById("err").hidden);
      assert.equal(await text(p, "#err"), FAILED.bn);
      assert.equal(await p.page.getAttribute("#go", "class"), "primary");
      await p.page.click("#signup");
      await p.page.click(".lang button[data-lang=en]");
      assert.equal(await text(p, "#lh"), "Welcome back");
      assert.deepEqual(p.errors, []);
    } finally {
      await p.close();
    }
  });
});

describe("presentation", () => {
  test("one screen at a time, fading", async () => {
    const p = await openPage(browser, "index.html", { hash: "#login" });
    try {
      await p.page.waitForTimeout(500);  // the fade itself runs on the real clock
      const screens = await p.page.$$eval(".screen", (els) => els.map((e) => {
        const s = getComputedStyle(e);
        return [e.id, s.opacity, s.pointerEvents, s.position, s.transitionDuration];
      }));
      assert.deepEqual(screens, [
        ["splash", "0", "none", "absolute", "0.35s"],
        ["login", "1", "auto", "absolute", "0.35s"],
        ["offline", "0", "none", "absolute", "0.35s"],
      ]);
      const page = await p.page.evaluate(() => [getComputedStyle(document.body).userSelect,
        getComputedStyle(document.getElementById("em")).userSelect, getComputedStyle(document.body).overflow]);
      assert.deepEqual(page, ["none", "text", "hidden"]);
    } finally {
      await p.close();
    }
  });

  test("the brand panel and the 900 px rule", async () => {
    const cases = [
      { width: 1280, brand: true, share: 0.44 },
      { width: 900, brand: true, share: 0.4 },
      { width: 899, brand: false },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { hash: "#login", viewport: { width: c.width, height: 700 } });
      try {
        assert.equal(await visible(p, ".brand"), c.brand, `${c.width}`);
        if (c.brand) {
          const w = await p.page.$eval(".brand", (b) => b.getBoundingClientRect().width);
          assert.ok(w >= 360 && Math.abs(w - Math.max(360, c.width * 0.44)) < 1, `${c.width}: ${w}`);
        }
        const form = await p.page.$eval("#lf", (f) => f.getBoundingClientRect().width);
        assert.ok(form <= 400, `form ${form}`);
      } finally {
        await p.close();
      }
    }
  });

  test("colours follow the system scheme; reduced motion stops every animation", async () => {
    const cases = [
      { scheme: "light", motion: "no-preference", bg: "rgb(248, 250, 252)", ink: "rgb(15, 23, 42)", anim: "slide" },
      { scheme: "dark", motion: "no-preference", bg: "rgb(11, 16, 32)", ink: "rgb(229, 231, 235)", anim: "slide" },
      { scheme: "light", motion: "reduce", bg: "rgb(248, 250, 252)", ink: "rgb(15, 23, 42)", anim: "none" },
    ];
    for (const c of cases) {
      const p = await openPage(browser, "index.html", { colorScheme: c.scheme, reducedMotion: c.motion });
      try {
        const got = await p.page.evaluate(() => {
          const s = getComputedStyle(document.body);
          return [s.backgroundColor, s.color, getComputedStyle(document.querySelector(".bar span")).animationName,
            getComputedStyle(document.querySelector(".screen")).transitionDuration];
        });
        assert.deepEqual(got.slice(0, 3), [c.bg, c.ink, c.anim], `${c.scheme} ${c.motion}`);
        if (c.motion === "reduce") assert.equal(got[3], "0s");
        const tokens = await p.page.evaluate(() => ["--accent", "--accent-2", "--bad", "--ok"].map((t) =>
          getComputedStyle(document.documentElement).getPropertyValue(t).trim()));
        assert.deepEqual(tokens, ["#1597f0", "#0b6fd6", "#b91c1c", "#047857"]);
      } finally {
        await p.close();
      }
    }
  });

  test("the splash and offline pieces", async () => {
    const p = await openPage(browser, "index.html", { plan: { start: [{ value: false }] } });
    try {
      const splash = await p.page.evaluate(() => {
        const logo = document.querySelector(".splash-logo");
        const bar = document.querySelector(".bar");
        return [logo.offsetWidth, logo.naturalWidth > 0, bar.offsetWidth,
          getComputedStyle(logo).borderRadius];
      });
      assert.deepEqual(splash, [84, true, 160, "50%"]);
      await p.page.clock.runFor(700);
      await p.page.waitForFunction(() => document.getElementById("app").dataset.screen === "offline");
      assert.ok(await visible(p, "#offline .offline-tile svg"));
      const spinner = await p.page.$eval("#retry .spinner", (s) => {
        s.parentElement.classList.add("busy");
        const st = getComputedStyle(s);
        return [st.width, st.height, st.animationDuration, st.animationIterationCount];
      });
      assert.deepEqual(spinner, ["20px", "20px", "0.7s", "infinite"]);
    } finally {
      await p.close();
    }
  });
});
