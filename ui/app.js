"use strict";
// The local start, login and offline screens. The page reaches the application only through
// `bridge`; opened in an ordinary browser, every call fails at once with "no app".
(() => {
  const TEXT = {
    empty: { bn: "ইমেইল আর পাসওয়ার্ড দুটোই লিখুন।", en: "Enter both your email and password." },
    failed: { bn: "লগইন করা যায়নি, আবার চেষ্টা করুন।", en: "Could not log in, please try again." },
    setup: { bn: "ওয়েবে সেটআপ শেষ করুন", en: "Finish setup on the web" },
    eye: { bn: "পাসওয়ার্ড দেখুন", en: "Show password" },
  };
  const START_DELAY_MS = 700;
  const RETRY_MS = 6000;

  const $ = (id) => document.getElementById(id);
  const app = $("app");
  const email = $("em");
  const password = $("pw");
  const err = $("err");
  const go = $("go");
  const retry = $("retry");

  let lang = "bn";
  let retryTimer = null;

  function invoke(cmd, args) {
    const bridge = window.bridge;
    if (!bridge || typeof bridge.invoke !== "function") return Promise.reject(new Error("no app"));
    try {
      return Promise.resolve(bridge.invoke(cmd, args));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function appVersion() {
    const bridge = window.bridge;
    if (!bridge || typeof bridge.getVersion !== "function") return Promise.reject(new Error("no app"));
    try {
      return Promise.resolve(bridge.getVersion());
    } catch (e) {
      return Promise.reject(e);
    }
  }

  function storedLang() {
    try {
      return localStorage.getItem("kv_lang");
    } catch {
      return null;
    }
  }

  function setLang(value) {
    lang = value === "en" ? "en" : "bn";
    document.documentElement.lang = lang;
    for (const el of document.querySelectorAll("[data-bn]")) {
      el.textContent = el.getAttribute(lang === "en" ? "data-en" : "data-bn");
    }
    for (const b of document.querySelectorAll(".lang button")) {
      b.classList.toggle("on", b.dataset.lang === lang);
    }
    $("eye").setAttribute("aria-label", TEXT.eye[lang]);
    try {
      localStorage.setItem("kv_lang", lang);
    } catch {}
    invoke("set_lang", { lang }).catch(() => {});
  }

  // The offline screen says why the window waits there: the network ("offline"), or the web
  // engine that kept stopping on the service's page ("stopped"), when the network may be fine.
  function showWhy(why) {
    for (const el of document.querySelectorAll("#offline .why-network")) el.hidden = why === "stopped";
    for (const el of document.querySelectorAll("#offline .why-stopped")) el.hidden = why !== "stopped";
  }

  function showScreen(name, why) {
    if (name === "offline") showWhy(why);
    app.dataset.screen = name;
    if (name === "login") {
      setTimeout(() => (email.value !== "" ? password : email).focus(), 60);
    }
  }

  // Asks the application whether the service is reachable. True means the window is already on
  // its way to the service; this page is about to be replaced.
  function startCheck(fromRetry) {
    if (fromRetry) retry.classList.add("busy");
    invoke("start").then(
      (reachable) => {
        retry.classList.remove("busy");
        if (reachable === true) {
          // The service may turn the window straight back to this page: no check may be left
          // waiting to send it off again.
          clearTimeout(retryTimer);
          return;
        }
        showScreen("offline");
        clearTimeout(retryTimer);
        retryTimer = setTimeout(() => startCheck(false), RETRY_MS);
      },
      () => {
        retry.classList.remove("busy");
        // A check left waiting from the offline screen would send the window away from the
        // login screen while the user types.
        clearTimeout(retryTimer);
        retryTimer = null;
        showScreen("login");
      },
    );
  }

  function showError(answer) {
    const r = answer || {};
    const msg = lang === "en" ? r.msg_en : r.msg_bn;
    err.textContent = typeof msg === "string" ? msg : "";
    if (r.code === "no_site" && typeof r.url === "string" && r.url !== "") {
      const setup = document.createElement("button");
      setup.type = "button";
      setup.className = "act";
      setup.textContent = TEXT.setup[lang];
      setup.addEventListener("click", () => invoke("open_web", { path: "/get-started" }).catch(() => {}));
      err.appendChild(setup);
    }
    err.hidden = false;
    // Shake again, also when the same error comes twice.
    err.style.animation = "none";
    void err.offsetWidth;
    err.style.animation = "";
  }

  function submitLogin(event) {
    event.preventDefault();
    if (go.classList.contains("busy")) return;
    const mail = email.value.trim();
    const secret = password.value;
    err.hidden = true;
    $("bye").hidden = true;
    if (mail === "" || secret === "") {
      showError({ msg_bn: TEXT.empty.bn, msg_en: TEXT.empty.en });
      return;
    }
    go.classList.add("busy");
    invoke("login", { email: mail, password: secret }).then(
      (answer) => {
        if (answer && answer.ok === true) {
          // The window is leaving for the service; the button stays busy until it has gone.
          password.value = "";
          return;
        }
        go.classList.remove("busy");
        if (answer && answer.code === "wrong") {
          password.value = "";
          password.focus();
        }
        showError(answer);
      },
      () => {
        go.classList.remove("busy");
        showError({ msg_bn: TEXT.failed.bn, msg_en: TEXT.failed.en });
      },
    );
  }

  function toggleEye() {
    const show = password.type === "password";
    password.type = show ? "text" : "password";
    $("eye").setAttribute("aria-pressed", show ? "true" : "false");
    password.focus();
  }

  $("lf").addEventListener("submit", submitLogin);
  $("eye").addEventListener("click", toggleEye);
  $("forgot").addEventListener("click", () => invoke("open_web", { path: "/password/reset" }).catch(() => {}));
  $("signup").addEventListener("click", () => invoke("open_web", { path: "/get-started" }).catch(() => {}));
  retry.addEventListener("click", () => {
    if (!retry.classList.contains("busy")) startCheck(true);
  });
  for (const b of document.querySelectorAll(".lang button")) {
    b.addEventListener("click", () => setLang(b.dataset.lang));
  }
  window.addEventListener("online", () => {
    if (app.dataset.screen === "offline") startCheck(false);
  });

  setLang(storedLang() || "bn");
  appVersion().then((v) => ($("ver").textContent = "v" + v), () => {});
  // The application sends the window back here with "#login" (sign-out, expiry). When the
  // service turned the window back before anything else loaded, this page never left: the new
  // fragment arrives without a new load, and must still bring up the login screen.
  // So does the offline screen when the window could not get to the service from this page: the
  // application tries again by itself, and Try again asks at once.
  // "#stopped": the same, when it was the web engine that kept stopping.
  window.addEventListener("hashchange", () => {
    if (location.hash === "#offline" || location.hash === "#stopped") {
      clearTimeout(retryTimer);
      retry.classList.remove("busy");
      showScreen("offline", location.hash.slice(1));
      return;
    }
    if (!location.hash.startsWith("#login")) return;
    clearTimeout(retryTimer);
    $("err").hidden = true;
    $("bye").hidden = !(location.hash.indexOf("bye=1") > 0);
    showScreen("login");
  });

  const hash = location.hash;
  if (hash.startsWith("#login")) {
    if (hash.indexOf("bye=1") > 0) $("bye").hidden = false;
    showScreen("login");
  } else if (hash === "#offline" || hash === "#stopped") {
    // The application brought the window here after the service's pages kept failing; it tries
    // again by itself later. Try again asks at once.
    showScreen("offline", hash.slice(1));
  } else {
    showScreen("splash");
    setTimeout(() => startCheck(false), START_DELAY_MS);
  }
})();
