// The local pages on WebView2: the files of ui/ embedded in the program (Win32 resources) and
// served under the local origin, a custom scheme registered with the environment.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace kv::win {

// One embedded file ("ui/index.html", "icons/badge.png"): its bytes, which live as long as the
// program. Nothing for a name that is not embedded.
std::optional<std::string_view> embedded_file(std::string_view name);

struct LocalPage {
    std::string body;
    std::string mime;
    std::string headers;  // CRLF-separated response headers
};
// The response for one address of the local origin; "not found" for anything else.
Result<LocalPage> local_page(std::string_view url);

// WebResourceRequested for the local scheme: answers from the embedded files, 404 otherwise.
HRESULT serve_local(ICoreWebView2Environment* env,
                    ICoreWebView2WebResourceRequestedEventArgs* args);

}  // namespace kv::win
