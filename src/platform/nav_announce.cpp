#include "platform/nav_announce.hpp"

namespace kv {

std::string navigation_announcer_script(std::string_view channel, AnnouncerOptions options) {
    // Same-document navigations (fragments, history.pushState) never leave the page and are not
    // announced. A message is the mark, three flags and the address: "u" when a user action
    // started it, "d" when it is a download, "a" when a click or key in the page that no earlier
    // navigation used up came less than a few seconds before it; "-" otherwise. The page cannot
    // fake the last: only trusted events count, and they are counted here, out of its reach. A
    // request the page script makes by event (a receipt print) comes with "!" before the flags.
    return R"JS(((post, clicks, requests) => {
  if (window !== window.top || typeof post !== "function") return;
  const nav = window.navigation;
  if (!nav) return;
  let acted = 0;
  const note = (e) => { if (e.isTrusted) acted = Date.now(); };
  window.addEventListener("click", note, true);
  window.addEventListener("keydown", note, true);
  if (clicks) {
    window.addEventListener("click", (e) => { if (e.isTrusted) post("kv-click"); }, true);
  }
  const spend = () => {
    const fresh = acted !== 0 && Date.now() - acted < 5000;
    acted = 0;
    return fresh ? "a" : "-";
  };
  if (requests) {
    // The page script's print request, taken here before the page can go on to another
    // address (print(), then location.href = ...: the engine would merge the two navigations).
    window.addEventListener("kv-print-request", (e) => {
      if (typeof e.detail !== "string") return;
      e.preventDefault();
      post("kv-nav !--" + spend() + " " + e.detail);
    }, true);
  }
  nav.addEventListener("navigate", (e) => {
    if (e.destination.sameDocument) return;
    const flags = (e.userInitiated ? "u" : "-") +
      (e.downloadRequest !== null && e.downloadRequest !== undefined ? "d" : "-") + spend();
    post("kv-nav " + flags + " " + String(e.destination.url));
  });
})()JS" + std::string(channel) +
           (options.clicks ? ", true" : ", false") + (options.requests ? ", true" : ", false") +
           ");\n";
}

std::optional<NavAnnouncement> read_announcement(std::string_view message) {
    if (!message.starts_with(announcement_mark)) return std::nullopt;
    message.remove_prefix(announcement_mark.size());
    const bool request = message.starts_with('!');
    if (request) message.remove_prefix(1);
    if (message.size() < 5 || message[3] != ' ') return std::nullopt;
    const char user = message[0];
    const char download = message[1];
    const char acted = message[2];
    if ((user != 'u' && user != '-') || (download != 'd' && download != '-') ||
        (acted != 'a' && acted != '-')) {
        return std::nullopt;
    }
    return NavAnnouncement{std::string(message.substr(4)), user == 'u', download == 'd',
                           acted == 'a', request};
}

bool take_address(std::deque<std::string>& list, const std::string& url) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (*it == url) {
            list.erase(it);
            return true;
        }
    }
    return false;
}

std::optional<NavAnnouncement> take_announcement(std::deque<NavAnnouncement>& list,
                                                 const std::string& url) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->url == url) {
            NavAnnouncement a = std::move(*it);
            list.erase(it);
            return a;
        }
    }
    return std::nullopt;
}

}  // namespace kv
