// The top document's word on the navigations it makes. Neither web engine says which frame
// started a navigation of the main frame; a frame of another site inside a service page can send
// the whole window somewhere (`top.location`, a link with target=_top), with or without a click.
// So the top document announces every navigation it is about to make, from the navigation API's
// `navigate` event, in a script added before any script of the page runs; the shell marks as the
// top document's only a navigation it announced (or one the application made itself). The
// announcement goes out through the engine's own channel to the application, which hears the top
// document only: WebKitGTK's script world of our own, WebView2's web messages of the top frame.
#pragma once

#include <deque>
#include <optional>
#include <string>
#include <string_view>

namespace kv {

struct NavAnnouncement {
    std::string url;
    bool by_user = false;   // a user action started it
    bool download = false;  // a link with a `download` attribute
    bool acted = false;     // a click or key in the page, not used up yet, stands behind it
    bool request = false;   // asked by the page script's event, not a navigation at all
};

// What the announcing script adds beyond the announcements.
struct AnnouncerOptions {
    // `click_mark` for each click in the top document (never one in a frame): WebKit tells no
    // user action for a step back or forward in the history, even one the page's own Back
    // button makes.
    bool clicks = false;
    // The page script's print request (its `kv-print-request` event) taken and sent as an
    // announcement with `request` set, so that a navigation the page makes right after cannot
    // call it off. Without it the page script falls back to the print address.
    bool requests = false;
};

// The announcing script. `channel` is a JavaScript expression run once at document start: a
// function that sends one message to the application, or null where there is none (then nothing
// is announced). The script acts in a top document only.
std::string navigation_announcer_script(std::string_view channel, AnnouncerOptions options = {});

// The message for a click in the top document.
inline constexpr std::string_view click_mark = "kv-click";

// Every announcement starts with this word, so it is never taken for anything else on a channel
// that carries other messages too.
inline constexpr std::string_view announcement_mark = "kv-nav ";

// One message of the script, read; nothing when it is not an announcement.
std::optional<NavAnnouncement> read_announcement(std::string_view message);

// Both windows keep the addresses they expect back, and the announcements not yet met, oldest
// first; a navigation uses up the oldest one of its address.
bool take_address(std::deque<std::string>& list, const std::string& url);
std::optional<NavAnnouncement> take_announcement(std::deque<NavAnnouncement>& list,
                                                 const std::string& url);

}  // namespace kv
