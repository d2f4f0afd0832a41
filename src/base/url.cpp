/*
 * Parses an absolute address with libcurl's URL handle and copies each part into a `Url`. The
 * scheme and host are lower-cased, and the host is written back into the handle before `href` is
 * read, so the whole address matches the host field. The handle is freed on every return path by
 * its deleter.
 */
#include "base/url.hpp"

#include <memory>

#include <curl/curl.h>

namespace kv {

namespace {

struct UrlFree {
    void operator()(CURLU* u) const { curl_url_cleanup(u); }
};
using UrlHandle = std::unique_ptr<CURLU, UrlFree>;

// An absent part and a failed read both come back as an empty string.
std::string part(CURLU* u, CURLUPart which) {
    char* out = nullptr;
    if (curl_url_get(u, which, &out, 0) != CURLUE_OK || !out) return {};
    std::string s(out);
    curl_free(out);
    return s;
}

}  // namespace

std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out) {
        // Only A–Z change; bytes of 0x80 and above are left as they are.
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    }
    return out;
}

Result<Url> parse_url(std::string_view text) {
    if (text.empty()) return err("not an address");
    // A NUL inside would cut the text short for the C parser and make it read another address.
    if (text.find('\0') != std::string_view::npos) return err("not an address");
    UrlHandle u(curl_url());
    if (!u) return err("out of memory");
    const std::string s(text);
    // The flag lets schemes libcurl does not support parse as well.
    if (curl_url_set(u.get(), CURLUPART_URL, s.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return err("not an absolute address");
    }
    Url url;
    url.scheme = ascii_lower(part(u.get(), CURLUPART_SCHEME));
    url.host = ascii_lower(part(u.get(), CURLUPART_HOST));
    url.port = part(u.get(), CURLUPART_PORT);
    url.path = part(u.get(), CURLUPART_PATH);
    if (url.path.empty()) url.path = "/";
    url.query = part(u.get(), CURLUPART_QUERY);
    url.fragment = part(u.get(), CURLUPART_FRAGMENT);
    if (url.scheme.empty()) return err("not an absolute address");
    // Rewrites only when lower-casing changed something, e.g. "Example.COM" against "example.com".
    if (!url.host.empty() && url.host != part(u.get(), CURLUPART_HOST)) {
        // Keep the written-back form consistent with the lower-case host.
        curl_url_set(u.get(), CURLUPART_HOST, url.host.c_str(), 0);
    }
    // Read after the rewrite, so `href` carries the lower-case host.
    url.href = part(u.get(), CURLUPART_URL);
    return url;
}

}  // namespace kv
