// What every web engine serves for a local page: its type, its body with this load's style nonce,
// and the headers that keep it from reaching anything but its own files.
#include "platform/local_page.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kv {
namespace {

// Returns the value of the header with exactly this name, or empty if it is absent. It also fails
// the test if the name appears more than once, because a duplicate would make the checked value
// ambiguous.
std::string header(const LocalResponse& r, std::string_view name) {
    std::string found;
    int times = 0;
    for (const auto& [n, v] : r.headers) {
        if (n == name) {
            found = v;
            ++times;
        }
    }
    EXPECT_LE(times, 1) << name;
    return found;
}

// Accepts exactly 22 ASCII letters and digits. It tests character ranges directly, so the locale
// plays no part.
bool plain_nonce(const std::string& n) {
    if (n.size() != 22) return false;
    for (char c : n) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!ok) return false;
    }
    return true;
}

TEST(LocalPage, TypeByEnding) {
    struct Case {
        std::string path, mime, content_type;
    };
    const std::vector<Case> table = {
        {"/index.html", "text/html", "text/html; charset=utf-8"},
        {"printer.html", "text/html", "text/html; charset=utf-8"},
        {"/ticket.js", "text/javascript", "text/javascript; charset=utf-8"},
        {"/app.css", "text/css", "text/css; charset=utf-8"},
        {"/stations.json", "application/json", "application/json; charset=utf-8"},
        {"/logo.png", "image/png", "image/png"},
        {"/mark.svg", "image/svg+xml", "image/svg+xml"},
        {"icon.ico", "image/x-icon", "image/x-icon"},
        // Endings compare exactly: anything else is served as bytes the page cannot run.
        {"/INDEX.HTML", "application/octet-stream", "application/octet-stream"},
        {"/index.html.bak", "application/octet-stream", "application/octet-stream"},
        {"/app.mjs", "application/octet-stream", "application/octet-stream"},
        {"/notes.txt", "application/octet-stream", "application/octet-stream"},
        {"/html", "application/octet-stream", "application/octet-stream"},
        {"", "application/octet-stream", "application/octet-stream"},
    };
    // The body "x" holds no placeholder, so every case expects the nonce-free policy and exactly
    // three headers: type, nosniff and policy.
    for (const auto& c : table) {
        const LocalResponse r = local_response(c.path, "x");
        // The type is checked both from local_mime_type alone and as carried in the response, so
        // the two cannot drift apart.
        EXPECT_EQ(local_mime_type(c.path), c.mime) << c.path;
        EXPECT_EQ(r.mime, c.mime) << c.path;
        EXPECT_EQ(header(r, "Content-Type"), c.content_type) << c.path;
        EXPECT_EQ(header(r, "X-Content-Type-Options"), "nosniff") << c.path;
        EXPECT_EQ(header(r, "Content-Security-Policy"), local_content_policy("")) << c.path;
        EXPECT_EQ(r.headers.size(), 3u) << c.path;
        EXPECT_EQ(r.body, "x") << c.path;
    }
}

TEST(LocalPage, TheNonceTakesEveryPlaceholder) {
    // The placeholder appears five times, two of them back to back, in an attribute, in text, and
    // at the very end; every one must be replaced by the same nonce.
    const std::string page =
        "<style nonce=\"__KV_STYLE_NONCE__\">a{}</style>"
        "<p>__KV_STYLE_NONCE____KV_STYLE_NONCE__</p>"
        "<i data-n=\"__KV_STYLE_NONCE__\"></i>__KV_STYLE_NONCE__";
    const LocalResponse r = local_response("/ticket.html", page);
    ASSERT_TRUE(plain_nonce(r.style_nonce)) << r.style_nonce;
    const std::string& n = r.style_nonce;
    EXPECT_EQ(r.body, "<style nonce=\"" + n + "\">a{}</style><p>" + n + n + "</p><i data-n=\"" + n +
                          "\"></i>" + n);
    // The policy must name the very nonce that was written into the body.
    EXPECT_EQ(header(r, "Content-Security-Policy"), local_content_policy(n));
}

TEST(LocalPage, EachLoadGetsAFreshNonce) {
    const std::string page = "<style nonce=\"__KV_STYLE_NONCE__\"></style>";
    std::vector<std::string> seen;
    // Eight loads in a row: each nonce must differ from all earlier ones, and the policy must
    // carry it as 'nonce-<value>'.
    for (int i = 0; i < 8; ++i) {
        const LocalResponse r = local_response("/ticket.html", page);
        ASSERT_TRUE(plain_nonce(r.style_nonce)) << r.style_nonce;
        for (const auto& before : seen) EXPECT_NE(r.style_nonce, before);
        seen.push_back(r.style_nonce);
        EXPECT_NE(header(r, "Content-Security-Policy").find("'nonce-" + r.style_nonce + "'"),
                  std::string::npos);
    }
}

TEST(LocalPage, OnlyAnHtmlPageWithThePlaceholderGetsANonce) {
    struct Case {
        std::string path, body;
    };
    const std::vector<Case> table = {
        {"/index.html", "<html><style>a{}</style></html>"},
        {"/index.html", "__KV_STYLE_NONCE_"},
        {"/index.html", ""},
        // A script or style sheet that happens to hold the text keeps it: no policy trusts it.
        {"/app.js", "const p = '__KV_STYLE_NONCE__';"},
        {"/app.css", "/* __KV_STYLE_NONCE__ */"},
        {"/data.json", "\"__KV_STYLE_NONCE__\""},
    };
    // The cases are an HTML page without the placeholder, a placeholder one underscore short, an
    // empty body, and non-HTML types. None gets a nonce, and each body comes back unchanged.
    for (const auto& c : table) {
        const LocalResponse r = local_response(c.path, c.body);
        EXPECT_EQ(r.style_nonce, "") << c.path << " " << c.body;
        EXPECT_EQ(r.body, c.body) << c.path;
        const std::string policy = header(r, "Content-Security-Policy");
        EXPECT_EQ(policy, local_content_policy("")) << c.path;
        // No trace of a nonce may reach the policy, not even an empty 'nonce-' source.
        EXPECT_EQ(policy.find("nonce"), std::string::npos) << c.path;
    }
}

TEST(LocalPage, ThePolicyWithAndWithoutANonce) {
    // The nonce source is appended to style-src after 'unsafe-inline', and nothing else in the
    // policy changes; connect-src stays 'none' in both forms.
    EXPECT_EQ(local_content_policy(""),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline'; "
              "font-src 'self' data:; script-src 'self'; connect-src 'none'");
    EXPECT_EQ(local_content_policy("Ab3"),
              "default-src 'self'; img-src 'self' data:; style-src 'self' 'unsafe-inline' "
              "'nonce-Ab3'; font-src 'self' data:; script-src 'self'; connect-src 'none'");
}

TEST(LocalPage, BytesPassThroughUntouched) {
    // The explicit length of 29 keeps the embedded NUL bytes in the string. The image also holds
    // the placeholder text, which must survive because only HTML pages are rewritten.
    const std::string png("\x89PNG\r\n\x1a\n\0\0__KV_STYLE_NONCE__\xff", 29);
    const LocalResponse r = local_response("/logo.png", png);
    EXPECT_EQ(r.body, png);
    EXPECT_EQ(r.body.size(), png.size());
    EXPECT_EQ(r.style_nonce, "");
}

}  // namespace
}  // namespace kv
