// One window of the Windows shell: the Win32 top-level window and the WebView2 view it hosts.
// Shared by the backend's files only.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "platform/win/webview2.navigation.hpp"
#include "platform/win/webview2.recovery.hpp"
#include "platform/win/win.com.hpp"
#include "platform/win/win.shell.hpp"

namespace kv::win {

// Timers of a window: the later try at its first page after a series of crashes.
inline constexpr UINT_PTR first_page_timer = 1;
// Of the message window: the next start of the web engine.
inline constexpr UINT_PTR engine_timer = 2;

struct WinShell::Window {
    WinShell* shell = nullptr;
    std::string label;
    // Which record, and which of its views, a late callback was meant for: a label is used again
    // by a window made anew, and a view is made anew after its web engine went away.
    std::uint64_t serial = 0;
    HWND hwnd = nullptr;
    bool offscreen = false;
    bool destroyed = false;
    int min_width = 0;  // logical pixels
    int min_height = 0;
    int width = 0;
    int height = 0;
    WindowState last;  // geometry while neither maximised nor minimised
    // The unread count of its taskbar button, kept for when the button is made (after the window
    // is first shown, again after it was hidden, and when Explorer restarts).
    std::uint32_t badge = 0;
    bool button = false;  // the taskbar has made the window's button at least once
    std::string page_script;

    // The view comes a moment after the window (WebView2 makes it asynchronously); until then
    // the latest address asked for waits here.
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    std::optional<std::string> waiting_url;
    std::string start_url;       // where the window starts, and comes back to if its page crashes
    MainFrame frame;             // what the navigation glue knows of the main frame
    std::uint64_t document = 0;  // counts the main frame's documents, for bridge replies
    // Where it waits when the page keeps going down ("": blank). Only the web engine's own
    // failures lead there, so it is the page that tells the engine keeps stopping.
    std::string crash_url;
    PageRecovery recovery;  // its crash series and busy spell
    int view_attempts = 0;  // failed tries at making its view, since the last success

    bool scripts_ready = false;  // the bridge and page scripts are in place for new documents

    bool ready() const { return view && scripts_ready && !destroyed; }
};

}  // namespace kv::win
