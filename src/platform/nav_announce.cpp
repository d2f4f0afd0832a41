#include "platform/nav_announce.hpp"

namespace kv {

std::string navigation_announcer_script(std::string_view channel, bool clicks) {
    // Same-document navigations (fragments, history.pushState) never leave the page and are not
    // announced. A message is the mark, two flags and the address: "u" when a user action
    // started it, "d" when it is a download, "-" otherwise.
    return R"JS(((post, clicks) => {
  if (window !== window.top || typeof post !== "function") return;
  const nav = window.navigation;
  if (!nav) return;
  if (clicks) {
    window.addEventListener("click", (e) => { if (e.isTrusted) post("kv-click"); }, true);
  }
  nav.addEventListener("navigate", (e) => {
    if (e.destination.sameDocument) return;
    const flags = (e.userInitiated ? "u" : "-") +
      (e.downloadRequest !== null && e.downloadRequest !== undefined ? "d" : "-");
    post("kv-nav " + flags + " " + String(e.destination.url));
  });
})()JS" + std::string(channel) +
           (clicks ? ", true" : ", false") + ");\n";
}

std::optional<NavAnnouncement> read_announcement(std::string_view message) {
    if (!message.starts_with(announcement_mark)) return std::nullopt;
    message.remove_prefix(announcement_mark.size());
    if (message.size() < 4 || message[2] != ' ') return std::nullopt;
    const char user = message[0];
    const char download = message[1];
    if ((user != 'u' && user != '-') || (download != 'd' && download != '-')) return std::nullopt;
    return NavAnnouncement{std::string(message.substr(3)), user == 'u', download == 'd'};
}

}  // namespace kv
