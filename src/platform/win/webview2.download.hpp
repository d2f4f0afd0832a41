// Downloads of a WebView2 view, as on Linux: saved only when the main window's top document asked
// for them by a user action (a link it followed, or a download link, there), into the user's
// Downloads folder under a clean name no file has yet, and the user is told where it went or
// that it failed. Everything else is cancelled before a byte is written; WebView2's own download
// bar never shows.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <filesystem>
#include <functional>
#include <string>

#include "platform/shell.hpp"
#include "platform/win/webview2.navigation.hpp"

namespace kv::win {

// The user's Downloads folder; empty when Windows does not say.
std::filesystem::path download_folder();

// Makes an empty file under `name`, or "name (n)" when taken, in `dir`, and returns the name it
// got ("" when none could be made): the download then writes into a file that is its own, never
// over one that was there.
std::string reserve_download(const std::filesystem::path& dir, const std::string& name);

// How a download that was let through ended: saved under `name` in the folder, or not.
using DownloadEnded = std::function<void(const std::string& name, bool saved)>;

// DownloadStarting of a view. `folder` is where downloads go; `ended` is called once for a
// download that was let through (from its StateChanged event).
HRESULT download_starting(MainFrame& frame, const ShellHandlers& handlers,
                          const std::filesystem::path& folder,
                          ICoreWebView2DownloadStartingEventArgs* args, DownloadEnded ended);

}  // namespace kv::win
