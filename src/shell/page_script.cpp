#include "shell/page_script.hpp"

#include <string_view>

#include "shell/nav_policy.hpp"

namespace kv {

namespace {

// __KV_OPEN_HOST__ and __KV_PRINT_HOST__ stand for the sentinel hosts of the navigation policy,
// so that the policy and the script can never disagree about them.
//
// What it does, in order: a second run in the same document changes nothing; `__kvDeskQ` tells
// the service's kitchen screen that this application prints kitchen tickets itself; links that
// would open a new window and `window.open` send their address out to the system browser (no
// popup is ever created); `window.print` on an https page that carries
// <meta name="kv-print" content="receipt"> asks for a silent receipt print instead of the print
// box (through the application's listener of the request event where it has one, else through
// the print address). Nothing here throws into the page: an address that cannot be resolved is
// dropped.
constexpr std::string_view script_text = R"js((function () {
  if (window.__kvDesk) return;
  window.__kvDesk = 1;
  window.__kvDeskQ = 1;

  var openBase = "https://__KV_OPEN_HOST__/?u=";
  var printAddress = "https://__KV_PRINT_HOST__/?k=receipt";

  function sendOut(u) {
    try {
      var absolute = new URL(u, window.location.href).href;
      window.location.href = openBase + encodeURIComponent(absolute);
    } catch (e) {
      // An address that cannot be resolved is dropped.
    }
  }

  window.open = function (u) {
    if (u) sendOut(u);
    return null;
  };

  var ownPrint = window.print.bind(window);
  window.print = function () {
    var marker = document.querySelector('meta[name="kv-print"]');
    if (marker && marker.getAttribute("content") === "receipt" &&
        window.location.protocol === "https:") {
      // Asked first by an event the application may take at once: a navigation to the print
      // address would be called off by the page's next one (print(), then location.href = ...).
      var asked = new CustomEvent("kv-print-request", { detail: printAddress, cancelable: true });
      if (document.dispatchEvent(asked)) window.location.href = printAddress;
      return;
    }
    ownPrint();
  };

  document.addEventListener("click", function (event) {
    var from = event.target;
    if (!from || typeof from.closest !== "function") return;
    var link = from.closest("a[href]");
    if (!link) return;
    var target = (link.getAttribute("target") || "").toLowerCase();
    if (target !== "" && target !== "_self" && target !== "_top" && target !== "_parent") {
      event.preventDefault();
      sendOut(link.href);
    }
  }, true);
})();
)js";

void replace_all(std::string& s, std::string_view what, std::string_view with) {
    for (auto at = s.find(what); at != std::string::npos; at = s.find(what, at + with.size())) {
        s.replace(at, what.size(), with);
    }
}

}  // namespace

std::string service_page_script() {
    std::string s(script_text);
    replace_all(s, "__KV_OPEN_HOST__", open_sentinel_host);
    replace_all(s, "__KV_PRINT_HOST__", print_sentinel_host);
    return s;
}

}  // namespace kv
