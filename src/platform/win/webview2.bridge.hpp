// The script bridge of local pages on WebView2: a `bridge` global defined only in local top
// documents, calls carried by web messages, and the origin of the sending document checked on
// every message.
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <cstdint>
#include <functional>
#include <string>

#include "base/result.hpp"
#include "platform/shell.hpp"

namespace kv::win {

// The page's side, injected at document start into every document of a view (WebView2 runs it in
// iframes too: it acts only in a top document of the local origin).
std::string bridge_page_script();

// One web message, read: the call and the page's number for it. A message that is not a call
// from a local top document yields nothing (dropped: there is nobody to answer); a call that
// cannot be read yields its error, to be sent back.
struct WebCall {
    std::int64_t id = 0;
    Result<BridgeCall> call = err("");
};
std::optional<WebCall> read_web_message(ICoreWebView2WebMessageReceivedEventArgs* args);

// The answer to call `id` as the page's side reads it (JSON for PostWebMessageAsJson).
std::string bridge_reply(std::int64_t id, const Result<std::string>& result);

// Whether `url` is a document of the local origin.
bool is_local_address(std::string_view url);

}  // namespace kv::win
