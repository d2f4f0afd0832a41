// Addresses read the way the web view reads them: the policy's decisions rest on this.
#include "base/web_url.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace kv {
namespace {

// One table row holds an input and the href, host and path that parse_web_url should give. A
// nullopt href marks an input that must fail, and for those rows host and path are not checked.
struct Parsed {
    std::string input;
    std::optional<std::string> href;  // nullopt: not an address
    std::optional<std::string> host;
    std::string path;
};

// gtest finds this through the argument's namespace and uses it to name a failing parameter by its
// input alone.
void PrintTo(const Parsed& p, std::ostream* os) {
    *os << p.input;
}

std::vector<Parsed> parsed() {
    using std::nullopt;
    return {
        {"https://localhost:18443/admin?x=1#f", "https://localhost:18443/admin?x=1#f", "localhost",
         "/admin"},
        {"HTTPS://Example.COM:443", "https://example.com/", "example.com", "/"},
        {"  https://example.com/a b\t\n ", "https://example.com/a%20b", "example.com", "/a%20b"},
        {"https:example.com", "https://example.com/", "example.com", "/"},
        {"https:\\\\example.com\\a", "https://example.com/a", "example.com", "/a"},
        {"https://example.com\\@localhost/", "https://example.com/@localhost/", "example.com",
         "/@localhost/"},
        {"https://localhost#@example.com/", "https://localhost/#@example.com/", "localhost", "/"},
        {"https://a@b@example.com/", "https://a%40b@example.com/", "example.com", "/"},
        {"https://ex%41mple.com/", "https://example.com/", "example.com", "/"},
        {"https://0x7f.1/", "https://127.0.0.1/", "127.0.0.1", "/"},
        {"https:184%2e43/", "https://184.0.0.43/", "184.0.0.43", "/"},  // decoded, then read
        {"https://a%2fb/", nullopt, nullopt, ""},
        {"https://[0:0::1]:8443/", "https://[::1]:8443/", "[::1]", "/"},
        {"https://xn--bcher-kva.example/", "https://xn--bcher-kva.example/",
         "xn--bcher-kva.example", "/"},
        {"https://b\xC3\xBC"
         "cher.example/",
         nullopt, nullopt, ""},  // only ever hand-made
        {"https://x/a/./b/../c/%2E%2e/d", "https://x/a/d", "x", "/a/d"},
        {"https://x/a?q=<'>#f g", "https://x/a?q=%3C%27%3E#f%20g", "x", "/a"},
        {"mailto:Shop@Example.com", "mailto:Shop@Example.com", nullopt, "Shop@Example.com"},
        {"TEL:+880 1700", "tel:+880%201700", nullopt, "+880%201700"},
        {"about:blank", "about:blank", nullopt, "blank"},
        {"kelvora://localhost/index.html#login", "kelvora://localhost/index.html#login",
         "localhost", "/index.html"},
        {"file:///etc/passwd", "file:///etc/passwd", "", "/etc/passwd"},
        {"https://", nullopt, nullopt, ""},
        {"https:///", nullopt, nullopt, ""},
        {"https://a b/", nullopt, nullopt, ""},
        {"https://x:65536/", nullopt, nullopt, ""},
        {"https://x:8o/", nullopt, nullopt, ""},
        {std::string("https://x\0y/", 12), nullopt, nullopt, ""},
        {std::string("https://x/\0a", 12), "https://x/%00a", "x", "/%00a"},
        {"/relative", nullopt, nullopt, ""},
        {"1http://x/", nullopt, nullopt, ""},
        {"", nullopt, nullopt, ""},
    };
}

class WebUrlParse : public ::testing::TestWithParam<Parsed> {};

TEST_P(WebUrlParse, ReadsLikeABrowser) {
    const Parsed& p = GetParam();
    auto u = parse_web_url(p.input);
    // The message that reads u->href is only built if the expectation fails, which is when u holds
    // a parsed address.
    if (!p.href) {
        EXPECT_FALSE(u.ok()) << "parsed as " << u->href;
        return;
    }
    // ASSERT ends the test here, so the dereferences of u below never run on an error result.
    ASSERT_TRUE(u.ok()) << u.error();
    EXPECT_EQ(u->href, *p.href);
    EXPECT_EQ(u->host, p.host);
    EXPECT_EQ(u->path, p.path);
}

// Creates one test instance for each row that parsed() returns.
INSTANTIATE_TEST_SUITE_P(Addresses, WebUrlParse, ::testing::ValuesIn(parsed()));

TEST(FormDecode, PairsInOrder) {
    using P = std::pair<std::string, std::string>;
    // The empty segment between && is dropped, + becomes a space, and a name without = gets an
    // empty value. Names are percent-decoded (%75 becomes u), the invalid escape %zz stays as
    // written, and an empty name is kept. Pairs keep their input order.
    EXPECT_EQ(form_decode("a=1&&b=x+y&c&%75=%2F%zz&=e"),
              (std::vector<P>{{"a", "1"}, {"b", "x y"}, {"c", ""}, {"u", "/%zz"}, {"", "e"}}));
    // Only the first match counts, a missing name gives nullopt, and the value is percent-decoded,
    // as %3D becoming = shows.
    EXPECT_EQ(first_form_value("t=1&t=2", "t"), "1");
    EXPECT_EQ(first_form_value("x=1", "t"), std::nullopt);
    EXPECT_EQ(first_form_value("u=a%3Db", "u"), "a=b");
}

}  // namespace
}  // namespace kv
