/*
 * Builds the answer for a local file: local_mime_type picks the type from the path's ending, and
 * local_response puts a fresh make_style_nonce value in every placeholder of an HTML body. It then
 * sends that nonce to local_content_policy, so the policy admits the styles of this one load.
 */
#include "platform/local_page.hpp"

#include <random>

namespace kv {

// The check is case-sensitive and the first matching ending wins, so "a.HTML" falls through to
// octet-stream.
std::string_view local_mime_type(std::string_view path) {
    auto ends = [&](std::string_view ext) { return path.ends_with(ext); };
    if (ends(".html")) return "text/html";
    if (ends(".js")) return "text/javascript";
    if (ends(".css")) return "text/css";
    if (ends(".png")) return "image/png";
    if (ends(".svg")) return "image/svg+xml";
    if (ends(".json")) return "application/json";
    if (ends(".ico")) return "image/x-icon";
    return "application/octet-stream";
}

std::string make_style_nonce() {
    static thread_local std::random_device rd;
    // 0..61 indexes the 62 letters and digits; the literal's closing NUL is never picked.
    std::uniform_int_distribution<int> dist(0, 61);
    static constexpr char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    std::string n(22, ' ');
    for (auto& c : n) c = alphabet[dist(rd)];
    return n;
}

std::string local_content_policy(std::string_view style_nonce) {
    // Pages talk to native code through the web view's message channel, not over the network:
    // they may connect nowhere.
    std::string style = "style-src 'self' 'unsafe-inline'";
    // An empty nonce leaves styles limited to 'self' and inline ones.
    if (!style_nonce.empty()) style += " 'nonce-" + std::string(style_nonce) + "'";
    return "default-src 'self'; img-src 'self' data:; " + style +
           "; font-src 'self' data:; script-src 'self'; connect-src 'none'";
}

LocalResponse local_response(std::string_view path, std::string_view bytes) {
    LocalResponse r;
    r.mime = std::string(local_mime_type(path));
    r.body = std::string(bytes);
    if (r.mime == "text/html" && r.body.find(style_nonce_placeholder) != std::string::npos) {
        r.style_nonce = make_style_nonce();
        for (auto at = r.body.find(style_nonce_placeholder); at != std::string::npos;
             at = r.body.find(style_nonce_placeholder, at + r.style_nonce.size())) {
            r.body.replace(at, style_nonce_placeholder.size(), r.style_nonce);
        }
    }
    std::string type = r.mime;
    // Only text types and JSON get a charset.
    if (type.starts_with("text/") || type == "application/json") type += "; charset=utf-8";
    r.headers = {{"Content-Security-Policy", local_content_policy(r.style_nonce)},
                 {"Content-Type", std::move(type)},
                 {"X-Content-Type-Options", "nosniff"}};
    return r;
}

}  // namespace kv
