// Navigation decisions of a WebView2 view: the main frame's navigations go to the shell's
// navigation handler before anything is sent, iframes keep to web addresses, redirects never
// leave the web, and no page opens a window of its own.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "platform/shell.hpp"

namespace kv::win {

// What the glue knows about one view's main frame.
struct MainFrame {
    std::string label;
    bool hook = false;      // the shell's navigation handlers decide its navigations
    std::string committed;  // the document it shows now ("" before the first)
    // Addresses the application itself sent it to, each used up by its own navigation.
    std::deque<std::string> app_loads;
    // The latest address of each navigation in flight, by WebView2's navigation id: where a
    // redirect comes from.
    std::map<std::uint64_t, std::string> in_flight;
};

// The application itself sends the main frame to `url` (before it calls Navigate).
void note_app_load(MainFrame& frame, const std::string& url);
// A navigation has ended (completed, failed or cancelled).
void forget_navigation(MainFrame& frame, std::uint64_t id);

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
