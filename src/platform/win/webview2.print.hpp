// Printing a WebView2 page: silently on a named printer (ICoreWebView2_16::Print), or through
// WebView2's own print dialog.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <functional>
#include <string>

#include "platform/shell.hpp"

namespace kv::win {

// The outcome WebView2's print-completed handler reports: its error code first, then the status.
PrintOutcome print_outcome(HRESULT error, COREWEBVIEW2_PRINT_STATUS status);

// Starts the silent print of `view`'s page on `printer` (no header or footer, backgrounds, zero
// margins). `done` runs at most once, on the UI thread: with the failure of a call that failed
// before any print started, or later with the print's outcome. UI thread.
void start_silent_print(ICoreWebView2* view, const std::string& printer,
                        std::function<void(PrintOutcome)> done);

}  // namespace kv::win
