// What a local page is served with, the same on every web engine: the file's type, its body with a
// fresh style nonce in place, and the headers that confine it. The backends only find the file
// and hand the answer to their engine.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kv {

// The placeholder a page puts on its style element; each load gets a fresh nonce in its place.
inline constexpr std::string_view style_nonce_placeholder = "__KV_STYLE_NONCE__";

struct LocalResponse {
    std::string mime;         // the type alone: "text/html"
    std::string body;         // the file, this load's nonce in every placeholder
    std::string style_nonce;  // empty when the file has no placeholder
    // Name and value, in the order they are sent; the Content-Type carries the charset of text.
    std::vector<std::pair<std::string, std::string>> headers;
};

// The answer for the file at `path` (a path or a bare name; its ending picks the type) holding
// `bytes`. Only an HTML file with the placeholder gets a nonce, new on every call.
LocalResponse local_response(std::string_view path, std::string_view bytes);

// The MIME type for a file's ending; "application/octet-stream" for an ending we do not serve.
std::string_view local_mime_type(std::string_view path);

// 22 letters and digits from the system's random source: about 131 bits.
std::string make_style_nonce();

// The content security policy of a local page; `style_nonce` admits the page's one style element.
std::string local_content_policy(std::string_view style_nonce);

}  // namespace kv
