// Navigation decisions of a WebView2 view: the main frame's navigations go to the shell's
// navigation handler before anything is sent, iframes keep to web addresses, redirects never
// leave the web, and no page opens a window of its own.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "platform/nav_announce.hpp"
#include "platform/shell.hpp"

namespace kv::win {

// One main-frame navigation in flight: its latest address (where a redirect comes from), and
// who started it.
struct InFlight {
    std::string url;
    bool by_top = true;
    bool by_user = false;
};

// What the glue knows about one view's main frame.
struct MainFrame {
    std::string label;
    bool hook = false;      // the shell's navigation handlers decide its navigations
    std::string committed;  // the document it shows now ("" before the first)
    // Addresses the application itself sent it to, each used up by its own navigation.
    std::deque<std::string> app_loads;
    // Navigations the top document announced (nav_announce.hpp), each used up by its own.
    std::deque<NavAnnouncement> announced;
    // The navigations in flight, by WebView2's navigation id.
    std::map<std::uint64_t, InFlight> in_flight;
    // Refused only because the top document had not announced them (yet): its web message is
    // not ordered with the navigation, and may come just after it.
    std::deque<Navigation> held;
    // Let through unannounced: a late announcement of one of these is used up here, also once
    // the document it led to is shown.
    std::deque<std::string> unannounced;
    // What the top document may save now: addresses it went to, or asked to download, by a
    // user action (and where those were redirected).
    std::deque<std::string> downloads;
};

// The address as WebView2 reports it back: canonical, so the application's own loads match.
std::string canonical_address(const std::string& url);

// The application itself sends the main frame to `url` (before it calls Navigate).
void note_app_load(MainFrame& frame, const std::string& url);
// A navigation has ended (completed, failed or cancelled).
void forget_navigation(MainFrame& frame, std::uint64_t id);
// The main frame shows a new document: what was said about the one before is void.
void new_document(MainFrame& frame, std::string url);

// A web message of the top document that announces a navigation; false when it is none. When
// the navigation it announces came first and was refused as nobody's, the handler is asked
// again as the top document's, and `load` is set when the window should go there after all.
bool top_announced(MainFrame& frame, const ShellHandlers& handlers, std::string_view message,
                   std::optional<std::string>& load);

// NavigationStarting of the main frame. A navigation the handler refuses is cancelled: the page
// stays as it was.
HRESULT main_navigation_starting(MainFrame& frame, const ShellHandlers& handlers,
                                 ICoreWebView2NavigationStartingEventArgs* args);
// FrameNavigationStarting of any iframe: web addresses (and about:, data:, blob:) only, and a
// redirect only to another web address. Nothing an iframe does reaches the handlers.
HRESULT frame_navigation_starting(ICoreWebView2NavigationStartingEventArgs* args);
// NewWindowRequested: never a second window. The page script has turned the service's own
// new-window links into navigations already.
HRESULT new_window_requested(ICoreWebView2NewWindowRequestedEventArgs* args);

bool is_web_address(std::string_view url);

}  // namespace kv::win
