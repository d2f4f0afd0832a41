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
#include "platform/win/win.com.hpp"
#include "platform/win/win.shell.hpp"

namespace kv::win {

struct WinShell::Window {
    WinShell* shell = nullptr;
    std::string label;
    HWND hwnd = nullptr;
    bool offscreen = false;
    bool destroyed = false;
    int min_width = 0;  // logical pixels
    int min_height = 0;
    int width = 0;
    int height = 0;
    WindowState last;  // geometry while neither maximised nor minimised
    std::string page_script;

    // The view comes a moment after the window (WebView2 makes it asynchronously); until then
    // the latest address asked for waits here.
    ComPtr<ICoreWebView2Controller> controller;
    ComPtr<ICoreWebView2> view;
    std::optional<std::string> waiting_url;
    std::string start_url;       // where the window starts, and comes back to if its page crashes
    MainFrame frame;             // what the navigation glue knows of the main frame
    std::uint64_t document = 0;  // counts the main frame's documents, for bridge replies
    std::deque<std::int64_t> recoveries;  // when the page had to be started again (ms)

    bool scripts_ready = false;  // the bridge and page scripts are in place for new documents

    bool ready() const { return view && scripts_ready && !destroyed; }
};

}  // namespace kv::win
