// The login page's start-check timer in WebKitGTK, the engine of the Linux application: the page
// runs in the application's own view (inside a same-origin frame, which gets a scripted bridge
// instead of the real one) with its real timers.
import assert from "node:assert/strict";
import { test } from "node:test";
import { localOrigin, sleep, waitFor } from "../e2e/lib/rig.mjs";
import { appView } from "./webkit_app.mjs";

const app = appView();

// Loads index.html in a frame whose bridge answers `start` from `answers` (each {value} or
// {error}; the last repeats) and records every call.
async function framedPage(answers) {
  await app.driven.executeAsync(`
    const [answers, done] = arguments;
    document.getElementById("kvframe")?.remove();
    const frame = document.createElement("iframe");
    frame.id = "kvframe";
    frame.style.width = "1200px";
    frame.style.height = "800px";
    frame.onload = () => {
      const w = frame.contentWindow;
      w.__calls = [];
      Object.defineProperty(w, "bridge", { value: {
        invoke(cmd, args) {
          w.__calls.push(cmd);
          if (cmd !== "start") return Promise.resolve(null);
          const a = answers.length > 1 ? answers.shift() : answers[0];
          return "error" in a ? Promise.reject(a.error) : Promise.resolve(a.value);
        },
        getVersion() { return Promise.resolve("0.8.0"); },
      } });
      done(true);
    };
    frame.src = "index.html";
    document.body.appendChild(frame);`, answers);
  const inFrame = (expr) => app.driven.execute(
    `const w = document.getElementById("kvframe").contentWindow; return ${expr};`);
  return {
    screen: () => inFrame(`w.document.getElementById("app").dataset.screen`),
    starts: () => inFrame(`w.__calls.filter((c) => c === "start").length`),
    click: (id) => inFrame(`w.document.getElementById(${JSON.stringify(id)}).click(), true`),
  };
}

test("a start check that fails after an offline screen leaves no check pending", async () => {
  const page = await framedPage([{ value: false }, { error: "boom" }, { value: false }]);
  await waitFor(async () => (await page.screen()) === "offline", { what: "the offline screen" });
  assert.equal(await page.starts(), 1);
  await page.click("retry");
  await waitFor(async () => (await page.screen()) === "login", { what: "the login screen" });
  assert.equal(await page.starts(), 2);
  // The offline screen's check was due 6 s after the first answer; give it well past that.
  await sleep(7500);
  assert.equal(await page.screen(), "login", "the user is still on the login screen");
  assert.equal(await page.starts(), 2, "no check ran after the failed one");
});

test("an offline screen keeps checking every 6 s", async () => {
  const page = await framedPage([{ value: false }]);
  await waitFor(async () => (await page.screen()) === "offline", { what: "the offline screen" });
  await waitFor(async () => (await page.starts()) >= 2, { timeout: 9000, what: "the next check" });
  assert.equal(await page.screen(), "offline");
});
