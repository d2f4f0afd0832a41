// The main window's navigation policy, rule by rule, as one table: address, the page being left,
// the state before, the verdict and the state after.
#include "shell/nav_policy.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "base/config.hpp"

namespace kv {
namespace {

// Every service address below is built by appending a path to this value, so the table follows
// whatever the configuration names as the service.
const std::string base(config::service_base);  // https://<service host>[:port]
const std::string host(config::service_host);
const std::string port_part = base.substr(std::string("https://").size() + host.size());
// Keeps the service's port so that only the host name differs from the service origin. The cases
// use it to show that a sub-domain never counts as the service itself.
const std::string sub = "https://shop." + host + port_part;  // a sub-domain of the service
// The cases add fragments such as "#login" to this page, and they also use it as the page being
// left.
const std::string local = std::string(config::local_origin) + "/index.html";

// Exactly 48 letters, which is the length the link rows accept. A 49th character or any
// non-alphanumeric character turns the verdict into linked without a token.
const std::string token48 = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUV";  // 48 alnum
// Dropping the first letter leaves 47 characters: one short, so the "short token" row expects no
// token.
const std::string token47 = token48.substr(1);

// The test's own copy of the two NavState fields, so that table rows can write states as brace
// literals and compare them field by field. Hosts land in hop_hosts through a hop admission.
// logout_pending is armed by a sign-out page and cleared again by the verdict that sends the
// window to the local login.
struct State {
    std::set<std::string> hop_hosts;
    bool logout_pending = false;
};

// One row of the policy table. The same address, page left and starting state must give the same
// verdict from both the preview and the real classification.
struct Case {
    const char* what;
    std::string address;
    // An empty string stands for a navigation the application started itself. The local-page rows
    // show that this is allowed where a service page is refused.
    std::string leaving;  // the page the window is on (or the address that redirected)
    State before;
    NavVerdict expect;
    // Only the real classification may reach this state. The preview must leave the state as it
    // was in before.
    State after;
};

// gtest finds this through argument-dependent lookup, because it sits in the same namespace as
// Case. A failing row then prints its description and address instead of raw bytes.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.what << ": " << c.address;
}

// Named starting and ending states for the rows. pending means a sign-out has been seen. hop means
// partner.example has already been admitted.
const State none{};
const State pending{{}, true};
const State hop{{"partner.example"}, false};
const State hop_pending{{"partner.example"}, true};

// Shorthand for the verdict that hands the address out of the window. Most ext rows spell the
// expected address as the policy normalises it, for example with host case lowered, "+" as "%20"
// and dot segments resolved.
NavVerdict ext(std::string u) {
    return NavVerdict::external(std::move(u));
}

// The query is appended as given, with no encoding, so each row writes its own percent-escapes or
// leaves them out on purpose.
std::string open_sentinel(const std::string& query) {
    return "https://open.kelvora.invalid/?" + query;
}

// Called while the suite registration below is statically initialised. The constants it reads are
// defined earlier in this file, so they are initialised before it runs.
std::vector<Case> cases() {
    // Most rows leave this page, which is on the service's own origin. A navigation that comes
    // from it is the one that may act for the shop.
    const std::string admin = base + "/admin";
    // The groups follow the policy's rules in order, and some rows pin that order. For instance,
    // "/desktop/logout" is a desktop page and is allowed without arming the sign-out note.
    return {
        // 1. The shell's own pages and about: pages.
        // Only from a local page or by the application itself (nothing left): a page on the web
        // never moves the window there.
        {"local page from a local page", local + "#login", local, none, NavVerdict::allow(), none},
        {"local page by the application", local + "#login", "", pending, NavVerdict::allow(),
         pending},
        {"local scheme, any host", std::string(config::local_scheme) + "://other/x", "", none,
         NavVerdict::allow(), none},
        {"about:blank by the application", "about:blank", "", none, NavVerdict::allow(), none},
        {"local page from a service page", local + "#login?bye=1", admin, pending,
         NavVerdict::deny(), pending},
        {"local page from a hop host", local, "https://partner.example/kv-admin-hop", hop,
         NavVerdict::deny(), hop},
        {"local page from about:blank", local, "about:blank", none, NavVerdict::deny(), none},
        {"local page from a look-alike host", local, "https://localhost.evil.test/", none,
         NavVerdict::deny(), none},
        {"about:blank from a service page", "about:blank", admin, pending, NavVerdict::deny(),
         pending},
        {"about:srcdoc from a service page", "about:srcdoc", admin, none, NavVerdict::deny(), none},

        // 2. The print sentinel, whatever the scheme.
        {"print sentinel", "https://print.kelvora.invalid/?k=receipt", admin, pending,
         NavVerdict::print_receipt(), pending},
        {"print sentinel over http", "http://print.kelvora.invalid/?k=receipt", admin, none,
         NavVerdict::print_receipt(), none},
        {"print sentinel host in capitals", "https://PRINT.Kelvora.invalid/", admin, none,
         NavVerdict::print_receipt(), none},

        // 3. The open sentinel: the first "u" pair, parsed and scheme-checked.
        {"open: web address", open_sentinel("u=https%3A%2F%2Fexample.com%2Fa%3Fb%3D1"), admin,
         pending, ext("https://example.com/a?b=1"), pending},
        {"open: an administration page still leaves the window",
         open_sentinel("u=" + base + "/admin/orders"), admin, none, ext(base + "/admin/orders"),
         none},
        {"open: http", open_sentinel("u=http%3A%2F%2Fexample.com%2F"), admin, none,
         ext("http://example.com/"), none},
        {"open: mailto", open_sentinel("u=mailto%3Ashop%40example.com"), admin, none,
         ext("mailto:shop@example.com"), none},
        {"open: tel", open_sentinel("u=tel%3A%2B8801700000000"), admin, none,
         ext("tel:+8801700000000"), none},
        {"open: serialised as a browser would", open_sentinel("u=HTTPS%3A%2F%2FExample.COM"), admin,
         none, ext("https://example.com/"), none},
        {"open: + is a space", open_sentinel("u=https://example.com/a+b"), admin, none,
         ext("https://example.com/a%20b"), none},
        {"open: encoded pair name", open_sentinel("%75=https%3A%2F%2Fexample.com%2F"), admin, none,
         ext("https://example.com/"), none},
        {"open: only the first u counts",
         open_sentinel("u=javascript%3Aalert(1)&u=https%3A%2F%2Fexample.com%2F"), admin, none,
         NavVerdict::deny(), none},
        {"open: first u wins", open_sentinel("u=https%3A%2F%2Fa.example%2F&u=javascript:x"), admin,
         none, ext("https://a.example/"), none},
        {"open: javascript", open_sentinel("u=javascript%3Aalert(1)"), admin, none,
         NavVerdict::deny(), none},
        {"open: javascript hidden by case and a tab",
         open_sentinel("u=%20JAVA%09SCRIPT%3Aalert(1)"), admin, none, NavVerdict::deny(), none},
        {"open: file", open_sentinel("u=file%3A%2F%2F%2Fetc%2Fpasswd"), admin, none,
         NavVerdict::deny(), none},
        {"open: data", open_sentinel("u=data%3Atext%2Fhtml%2Chi"), admin, none, NavVerdict::deny(),
         none},
        {"open: relative", open_sentinel("u=%2Fadmin%2Fx"), admin, none, NavVerdict::deny(), none},
        {"open: empty", open_sentinel("u="), admin, none, NavVerdict::deny(), none},
        {"open: no u", open_sentinel("x=1"), admin, none, NavVerdict::deny(), none},
        {"open: no query", "https://open.kelvora.invalid/", admin, none, NavVerdict::deny(), none},
        {"open: bad host", open_sentinel("u=https%3A%2F%2Fa%20b%2F"), admin, none,
         NavVerdict::deny(), none},

        // 4, 5. Mail, phone and plain http go to the system's handlers.
        {"mailto", "mailto:shop@example.com?subject=Hi", admin, none,
         ext("mailto:shop@example.com?subject=Hi"), none},
        {"tel", "tel:+8801700000000", admin, none, ext("tel:+8801700000000"), none},
        {"http on the service host", "http://" + host + port_part + "/admin", admin, none,
         ext("http://" + host + port_part + "/admin"), none},
        {"http elsewhere", "http://example.com/", admin, pending, ext("http://example.com/"),
         pending},

        // 6. Every other scheme is refused.
        {"file", "file:///etc/passwd", admin, none, NavVerdict::deny(), none},
        {"data", "data:text/html,<b>hi</b>", admin, none, NavVerdict::deny(), none},
        {"blob", "blob:" + base + "/0a1b2c", admin, none, NavVerdict::deny(), none},
        {"javascript", "javascript:alert(1)", admin, none, NavVerdict::deny(), none},
        {"ftp", "ftp://example.com/", admin, none, NavVerdict::deny(), none},
        {"not an address", "not an address", admin, none, NavVerdict::deny(), none},
        {"relative", "/admin", admin, none, NavVerdict::deny(), none},
        {"empty", "", admin, none, NavVerdict::deny(), none},
        {"https without a host", "https:///", admin, none, NavVerdict::deny(), none},

        // 7. https: inside the service only the desktop pages, the administration and the
        // dashboard stay.
        {"administration", admin, local, none, NavVerdict::allow(), none},
        {"administration page", base + "/admin/orders?page=2#top", admin, none, NavVerdict::allow(),
         none},
        {"dashboard", base + "/dashboard", admin, none, NavVerdict::allow(), none},
        {"desktop page", base + "/desktop/resume", local, none, NavVerdict::allow(), none},
        {"desktop folder", base + "/desktop/", local, none, NavVerdict::allow(), none},
        {"sub-domain administration", sub + "/admin", admin, none, NavVerdict::allow(), none},
        {"not the administration", base + "/administrator", admin, none,
         ext(base + "/administrator"), none},
        {"case matters", base + "/Admin", admin, none, ext(base + "/Admin"), none},
        {"encoded letters are other paths", base + "/%61dmin", admin, none, ext(base + "/%61dmin"),
         none},
        {"dashboard sub-page", base + "/dashboard/x", admin, none, ext(base + "/dashboard/x"),
         none},
        {"other service page", base + "/pricing", admin, none, ext(base + "/pricing"), none},
        {"foreign site", "https://example.com/admin", admin, none, ext("https://example.com/admin"),
         none},
        {"a name that merely ends like the service", "https://evil" + host + "/admin", admin, none,
         ext("https://evil" + host + "/admin"), none},
        {"userinfo names no host", "https://" + host + "@example.com/admin", admin, none,
         ext("https://" + host + "@example.com/admin"), none},
        {"backslash ends the host", "https://example.com\\@" + host + "/admin", admin, none,
         ext("https://example.com/@" + host + "/admin"), none},
        {"dot segments", base + "/admin/../pricing", admin, none, ext(base + "/pricing"), none},
        {"encoded dot segments", base + "/admin/%2e%2e/pricing", admin, none,
         ext(base + "/pricing"), none},

        // 7.5.1 The desktop link: exactly the service host and a well-formed token.
        {"linked", base + "/desktop/linked?t=" + token48, base + "/desktop/enter", none,
         NavVerdict::linked(token48), none},
        {"linked, short token", base + "/desktop/linked?t=" + token47, admin, none,
         NavVerdict::linked(std::nullopt), none},
        {"linked, long token", base + "/desktop/linked?t=" + token48 + "x", admin, none,
         NavVerdict::linked(std::nullopt), none},
        {"linked, not alphanumeric", base + "/desktop/linked?t=" + token47 + "-", admin, none,
         NavVerdict::linked(std::nullopt), none},
        {"linked, no token", base + "/desktop/linked", admin, none,
         NavVerdict::linked(std::nullopt), none},
        {"linked, first t only", base + "/desktop/linked?t=bad&t=" + token48, admin, none,
         NavVerdict::linked(std::nullopt), none},
        {"linked, token among other pairs", base + "/desktop/linked?a=1&t=" + token48 + "#x", admin,
         none, NavVerdict::linked(token48), none},
        {"linked on a sub-domain", sub + "/desktop/linked?t=" + token48, admin, none,
         NavVerdict::deny(), none},
        {"linked on a hop host", "https://partner.example/desktop/linked?t=" + token48, admin, hop,
         NavVerdict::deny(), hop},
        // Taken only when the service sends the window there.
        {"linked from a sub-domain page", base + "/desktop/linked?t=" + token48, sub + "/admin",
         none, NavVerdict::deny(), none},
        {"linked from another port of the service host", base + "/desktop/linked?t=" + token48,
         "https://" + host + ":1/admin", none, NavVerdict::deny(), none},
        {"linked on another port of the service host",
         "https://" + host + ":1/desktop/linked?t=" + token48, admin, none, NavVerdict::deny(),
         none},
        {"linked from a hop host", base + "/desktop/linked?t=" + token48,
         "https://partner.example/kv-admin-hop", hop, NavVerdict::deny(), hop},
        {"linked from a local page", base + "/desktop/linked?t=" + token48, local, none,
         NavVerdict::deny(), none},
        {"linked by the application", base + "/desktop/linked?t=" + token48, "", none,
         NavVerdict::deny(), none},
        {"linked from plain http on the service host", base + "/desktop/linked?t=" + token48,
         "http://" + host + port_part + "/admin", none, NavVerdict::deny(), none},
        {"linked from another site", base + "/desktop/linked?t=" + token48, "https://evil.example/",
         none, NavVerdict::deny(), none},
        {"linked with a trailing slash is a desktop page", base + "/desktop/linked/", admin, none,
         NavVerdict::allow(), none},

        // 7.5.2-7.5.7 Session ends.
        {"login needed", base + "/desktop/login-needed", admin, none,
         NavVerdict::local_login(false), none},
        {"login needed after a sign-out", base + "/desktop/login-needed", admin, pending,
         NavVerdict::local_login(true), none},
        {"login needed by the application", base + "/desktop/login-needed", "", none,
         NavVerdict::local_login(false), none},
        {"login needed from a local page", base + "/desktop/login-needed", local, none,
         NavVerdict::local_login(false), none},
        {"logout", base + "/logout", admin, none, NavVerdict::allow(), pending},
        {"logout anywhere in the path", base + "/account/logout-all", admin, none,
         NavVerdict::allow(), pending},
        {"desktop pages come before logout", base + "/desktop/logout", admin, none,
         NavVerdict::allow(), none},
        {"login", base + "/login", admin, none, NavVerdict::local_login(false), none},
        {"login after a sign-out", base + "/login", admin, pending, NavVerdict::local_login(true),
         none},
        {"login sub-page", base + "/login/reset", admin, pending, NavVerdict::local_login(true),
         none},
        {"loginx is another page", base + "/loginx", admin, none, ext(base + "/loginx"), none},
        {"any other service page after a sign-out", base + "/", admin, pending,
         NavVerdict::local_login(true), none},
        {"administration after a sign-out", admin, admin, pending, NavVerdict::allow(), pending},
        {"foreign site after a sign-out", "https://example.com/", admin, pending,
         ext("https://example.com/"), pending},

        // 7.3 Hop hosts: admitted only from a service page.
        {"hop from a service page", "https://partner.example/kv-admin-hop?x=1", admin, none,
         NavVerdict::allow(), hop},
        {"hop host in capitals", "https://PARTNER.example/kv-admin-hop", admin, none,
         NavVerdict::allow(), hop},
        {"hop from a sub-domain page (a redirect)", "https://partner.example/kv-admin-hop",
         sub + "/r", none, ext("https://partner.example/kv-admin-hop"), none},
        {"hop path prefix", "https://partner.example/kv-admin-hopper", admin, none,
         NavVerdict::allow(), hop},
        {"hop that admits itself", "https://partner.example/kv-admin-hop",
         "https://partner.example/", none, ext("https://partner.example/kv-admin-hop"), none},
        {"hop from a local page", "https://partner.example/kv-admin-hop", local, none,
         ext("https://partner.example/kv-admin-hop"), none},
        {"hop from an http service page", "https://partner.example/kv-admin-hop",
         "http://" + host + port_part + "/admin", none, ext("https://partner.example/kv-admin-hop"),
         none},
        {"hop from another hop host", "https://other.example/kv-admin-hop",
         "https://partner.example/admin", hop, ext("https://other.example/kv-admin-hop"), hop},
        {"hop from nowhere", "https://partner.example/kv-admin-hop", "", none,
         ext("https://partner.example/kv-admin-hop"), none},
        {"admitted host hops again from its own page", "https://partner.example/kv-admin-hop/2",
         "https://partner.example/admin", hop, NavVerdict::allow(), hop},
        {"hop on the service itself", base + "/kv-admin-hop", admin, none, NavVerdict::allow(),
         none},
        {"hop host administration stays", "https://partner.example/admin/x",
         "https://partner.example/kv-admin-hop", hop, NavVerdict::allow(), hop},
        {"hop host other page", "https://partner.example/about", admin, hop,
         ext("https://partner.example/about"), hop},
        {"hop host logout is just a page", "https://partner.example/logout", admin, hop,
         ext("https://partner.example/logout"), hop},
        {"hop host administration logout stays, signs nothing out",
         "https://partner.example/admin/logout", admin, hop, NavVerdict::allow(), hop},
        {"hop host login page", "https://partner.example/login", admin, hop_pending,
         ext("https://partner.example/login"), hop_pending},
        {"hop host login-needed", "https://partner.example/desktop/login-needed", admin, hop,
         NavVerdict::deny(), hop},
        {"sub-domain login-needed", sub + "/desktop/login-needed", admin, pending,
         NavVerdict::deny(), pending},
        {"sub-domain login page", sub + "/login", admin, none, ext(sub + "/login"), none},
        {"sub-domain logout", sub + "/logout", admin, none, ext(sub + "/logout"), none},
        {"hop host sub-domain is not admitted", "https://a.partner.example/admin", admin, hop,
         ext("https://a.partner.example/admin"), hop},
    };
}

// Parameterised over the rows of cases(). There is no setup of its own; each row builds its state
// inside the test.
class NavPolicy : public ::testing::TestWithParam<Case> {};

TEST_P(NavPolicy, Decides) {
    const Case& c = GetParam();
    // A fresh guarded state is seeded from the row's starting state, so no row depends on another
    // row's admissions or sign-outs.
    Guarded<NavState> nav(NavState{c.before.hop_hosts, c.before.logout_pending});

    // The preview runs first, on the untouched state. If classify ran first, its changes (an
    // admitted host, an armed or cleared sign-out) would feed into the preview and hide a
    // mismatch.
    NavVerdict preview = preview_classify(c.address, nav, c.leaving);
    EXPECT_EQ(preview, c.expect) << "preview of " << c.address;
    NavState untouched = nav.snapshot();
    EXPECT_EQ(untouched.hop_hosts, c.before.hop_hosts) << "the preview changed the state";
    EXPECT_EQ(untouched.logout_pending, c.before.logout_pending) << "the preview changed it";

    // The real classification must agree with the preview. After it runs, the state may move to
    // the row's after value, for example "/logout" turning none into pending.
    EXPECT_EQ(classify(c.address, nav, c.leaving), c.expect) << c.address;
    NavState after = nav.snapshot();
    EXPECT_EQ(after.hop_hosts, c.after.hop_hosts) << c.address;
    EXPECT_EQ(after.logout_pending, c.after.logout_pending) << c.address;
}

// gtest accepts only letters, digits and underscores in parameter names, and it needs every name
// to be unique. The index prefix keeps two descriptions that map to the same text apart.
INSTANTIATE_TEST_SUITE_P(Rules, NavPolicy, ::testing::ValuesIn(cases()),
                         [](const ::testing::TestParamInfo<Case>& info) {
                             std::string name;
                             for (char ch : std::string(info.param.what)) {
                                 // Plain ASCII ranges, so neither the locale nor bytes outside
                                 // these ranges affect the result.
                                 bool alnum = (ch >= 'a' && ch <= 'z') ||
                                              (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
                                 name += alnum ? ch : '_';
                             }
                             // Example: row 23, "open: javascript", has its colon and space
                             // replaced and becomes "23_open__javascript".
                             return std::to_string(info.index) + "_" + name;
                         });

// A whole sign-out as the service plays it: "/logout" arms the note, the redirect to the
// service's login page consumes it, and the next expiry comes without it.
TEST(NavPolicySequence, SignOutThenExpiry) {
    // A default state. The three calls run in order on it, so each call sees what the one before
    // it left.
    Guarded<NavState> nav;
    const std::string admin = base + "/admin";
    // The sign-out page stays in the window and arms the note.
    EXPECT_EQ(classify(base + "/logout", nav, admin), NavVerdict::allow());
    // The redirect target is the service's login page, with the sign-out page as the page being
    // left. The armed note turns the verdict into local login with true and clears the note.
    EXPECT_EQ(classify(base + "/login", nav, base + "/logout"), NavVerdict::local_login(true));
    // The note was used up by the call above, so a later expiry reports false.
    EXPECT_EQ(classify(base + "/desktop/login-needed", nav, admin), NavVerdict::local_login(false));
}

// Hop hosts are never forgotten, not even by a sign-out.
TEST(NavPolicySequence, HopHostsOutliveSignOut) {
    // Admitted from a service page, so partner.example enters the state.
    Guarded<NavState> nav;
    const std::string admin = base + "/admin";
    EXPECT_EQ(classify("https://partner.example/kv-admin-hop", nav, admin), NavVerdict::allow());
    // Arms the sign-out note, and the login call after it consumes the note. Neither call touches
    // the admitted hosts.
    EXPECT_EQ(classify(base + "/logout", nav, admin), NavVerdict::allow());
    EXPECT_EQ(classify(base + "/login", nav, admin), NavVerdict::local_login(true));
    // The partner's administration page stays even when the page being left is local, because
    // admitted hosts are kept for the whole session.
    EXPECT_EQ(classify("https://partner.example/admin", nav, local), NavVerdict::allow());
}

// Navigations of the main frame that another frame started (an iframe setting `top.location`,
// with or without a click in it): nothing that signs the PC in or out, admits a host or speaks
// for the page script happens, and the state stays as it was. Pages that simply stay in the
// window, or open in the browser, are decided as for the top document.
TEST(NavPolicyFrames, AnotherFrameCannotActForTheTopDocument) {
    // Every row leaves the same service page, so the only thing that differs between the two
    // verdicts is whether the top document started the navigation.
    const std::string admin = base + "/admin";
    struct FrameCase {
        const char* what;
        std::string address;
        State before;
        // Denied where the trusted verdict would act for the page. Hop admission is the exception:
        // instead of being denied it goes out of the window, as for an unadmitted host.
        NavVerdict untrusted;  // started by another frame
        NavVerdict trusted;    // the same from the top document itself
    };
    // The rows before the marker comment each act or change state when trusted. The rows after it
    // show that plain in-window pages, admitted hosts and external pages are decided the same way
    // regardless of who started them.
    const std::vector<FrameCase> table = {
        {"link token", base + "/desktop/linked?t=" + token48, none, NavVerdict::deny(),
         NavVerdict::linked(token48)},
        {"hand-over without a token", base + "/desktop/linked", none, NavVerdict::deny(),
         NavVerdict::linked(std::nullopt)},
        {"login needed", base + "/desktop/login-needed", none, NavVerdict::deny(),
         NavVerdict::local_login(false)},
        {"sign-out", base + "/admin/logout", none, NavVerdict::deny(), NavVerdict::allow()},
        {"login page", base + "/login", none, NavVerdict::deny(), NavVerdict::local_login(false)},
        {"login page after a sign-out", base + "/login/x", pending, NavVerdict::deny(),
         NavVerdict::local_login(true)},
        {"any page while a sign-out is under way", base + "/blog", pending, NavVerdict::deny(),
         NavVerdict::local_login(true)},
        {"hop admission", "https://partner.example/kv-admin-hop", none,
         ext("https://partner.example/kv-admin-hop"), NavVerdict::allow()},
        {"print sentinel", "https://print.kelvora.invalid/?k=receipt", none, NavVerdict::deny(),
         NavVerdict::print_receipt()},
        {"open sentinel", open_sentinel("u=https%3A%2F%2Fexample.com%2F"), none, NavVerdict::deny(),
         ext("https://example.com/")},
        {"about:blank", "about:blank", none, NavVerdict::deny(), NavVerdict::deny()},
        {"local page", local + "#login?bye=1", none, NavVerdict::deny(), NavVerdict::deny()},
        // As for the top document:
        {"administration", base + "/admin/orders", none, NavVerdict::allow(), NavVerdict::allow()},
        {"desktop page", base + "/desktop/resume", none, NavVerdict::allow(), NavVerdict::allow()},
        {"admitted hop host", "https://partner.example/admin", hop, NavVerdict::allow(),
         NavVerdict::allow()},
        {"foreign site", "https://example.com/x", none, ext("https://example.com/x"),
         ext("https://example.com/x")},
        {"service page outside the window", base + "/blog", none, ext(base + "/blog"),
         ext(base + "/blog")},
    };
    // Each row gets its own state, because the trusted sign-out and hop rows would otherwise leak
    // into later rows.
    for (const auto& c : table) {
        Guarded<NavState> nav(NavState{c.before.hop_hosts, c.before.logout_pending});
        // The fourth argument false marks a navigation started by another frame. The preview and
        // the real classification must both give the untrusted verdict.
        EXPECT_EQ(preview_classify(c.address, nav, admin, false), c.untrusted) << c.what;
        EXPECT_EQ(classify(c.address, nav, admin, false), c.untrusted) << c.what;
        NavState after = nav.snapshot();
        // The state must also be unchanged for rows such as sign-out and hop admission, whose
        // trusted form would arm the note or add a host.
        EXPECT_EQ(after.hop_hosts, c.before.hop_hosts) << c.what;
        EXPECT_EQ(after.logout_pending, c.before.logout_pending) << c.what;
        // The same address is what it always was for the top document's own navigation.
        EXPECT_EQ(preview_classify(c.address, nav, admin, true), c.trusted) << c.what;
    }
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// A local page's frames are the application's own pages: a local page may be reached from one
// whoever started it. Nothing else may reach a local page or about: unless the top document or
// the application did.
TEST(NavPolicyFrames, LocalPagesFromLocalPagesWhoeverStartedThem) {
    // Each call here leaves the state empty, so a single state serves all of them.
    Guarded<NavState> nav(NavState{});
    const std::string login = local + "#login";
    // A local page leaving for a local page is allowed even when another frame started the
    // navigation.
    EXPECT_EQ(classify(local, nav, login, false), NavVerdict::allow());
    // With nothing being left, who started the navigation decides the outcome: the application may
    // move the window, another frame may not.
    EXPECT_EQ(classify(local, nav, "", false), NavVerdict::deny());
    EXPECT_EQ(classify(local, nav, "", true), NavVerdict::allow());
    // A service page never reaches a local page, whoever started the navigation.
    EXPECT_EQ(classify(local, nav, base + "/admin", false), NavVerdict::deny());
    // Unlike a local page, about:blank is refused from a local page when another frame started it.
    // It is reached only by the top document's own navigation.
    EXPECT_EQ(classify("about:blank", nav, login, false), NavVerdict::deny());
    EXPECT_EQ(classify("about:blank", nav, login, true), NavVerdict::allow());
}

}  // namespace
}  // namespace kv

namespace kv {
namespace {

// Who is asking: the top document's own navigation (a link, a script, the page script's
// sentinels) from a page of each kind of origin, to every address that acts for the shop. Only
// the service's own origin (https, its host, its port) gets the act; a sub-domain (shops' own
// pages live there), an admitted partner, the service host on another port or over plain http,
// and any other site get what a page that acts for nobody gets, and change no state.
TEST(NavPolicyAskers, OnlyTheServiceOriginActsForTheShop) {
    // An admitted host in every act's starting state. Its pages still count as "others" when they
    // ask for an act.
    const std::string partner = "https://partner.example";
    struct Act {
        const char* what;
        std::string address;
        State before;
        // The only verdict that may change the state. For example, the "login needed" row arms
        // nothing and clears the pending note, so hop_pending becomes hop.
        NavVerdict by_service;  // from the service's own page, state after in `after`
        State after;
        // For ordinary service pages this is the external verdict. For the act sentinels and link
        // addresses the request is denied instead.
        NavVerdict by_others;  // from any other page: the state stays as it was
    };
    // Each act starts with partner.example admitted. The hop admission row checks that a second
    // host is added next to the first rather than replacing it.
    const std::vector<Act> acts = {
        {"link token", base + "/desktop/linked?t=" + token48, hop, NavVerdict::linked(token48), hop,
         NavVerdict::deny()},
        {"login needed", base + "/desktop/login-needed", hop_pending, NavVerdict::local_login(true),
         hop, NavVerdict::deny()},
        {"login page", base + "/login", hop, NavVerdict::local_login(false), hop,
         ext(base + "/login")},
        {"sign-out page", base + "/logout", hop, NavVerdict::allow(), hop_pending,
         ext(base + "/logout")},
        {"any page after a sign-out", base + "/", hop_pending, NavVerdict::local_login(true), hop,
         ext(base + "/")},
        {"hop admission", "https://other.example/kv-admin-hop", hop, NavVerdict::allow(),
         State{{"partner.example", "other.example"}, false},
         ext("https://other.example/kv-admin-hop")},
        {"print sentinel", "https://print.kelvora.invalid/?k=receipt", hop,
         NavVerdict::print_receipt(), hop, NavVerdict::deny()},
        {"open sentinel", open_sentinel("u=https%3A%2F%2Fexample.com%2F"), hop,
         ext("https://example.com/"), hop, NavVerdict::deny()},
    };
    // One page of each kind of origin that is not the service. The look-alike host keeps the
    // service port and puts the service host name in front of another domain.
    const std::vector<std::pair<const char*, std::string>> others = {
        {"sub-domain", sub + "/admin/menu"},
        {"sub-domain's desktop page", sub + "/desktop/x"},
        {"admitted partner", partner + "/admin/bill"},
        {"partner's hop page", partner + "/kv-admin-hop"},
        {"service host, another port", "https://" + host + ":1/admin"},
        {"service host over http", "http://" + host + port_part + "/admin"},
        {"foreign site", "https://evil.example/admin"},
        {"look-alike host", "https://" + host + ".evil.example" + port_part + "/admin"},
    };
    for (const auto& a : acts) {
        {
            // Scoped to this block so that the service's changes to the state cannot reach the
            // asker rows below.
            Guarded<NavState> nav(NavState{a.before.hop_hosts, a.before.logout_pending});
            // With three arguments, classify decides as for the top document's own navigation,
            // matching the explicit true in the frame tests above.
            EXPECT_EQ(classify(a.address, nav, base + "/admin/menu"), a.by_service) << a.what;
            EXPECT_EQ(nav.snapshot().hop_hosts, a.after.hop_hosts) << a.what;
            EXPECT_EQ(nav.snapshot().logout_pending, a.after.logout_pending) << a.what;
        }
        for (const auto& [who, page] : others) {
            // A fresh copy of the starting state for every asker, so each page is judged on the
            // same state the service page had.
            Guarded<NavState> nav(NavState{a.before.hop_hosts, a.before.logout_pending});
            // The preview and the real call must both give the refusal, and neither may move the
            // state.
            EXPECT_EQ(preview_classify(a.address, nav, page), a.by_others)
                << a.what << " / " << who;
            EXPECT_EQ(classify(a.address, nav, page), a.by_others) << a.what << " / " << who;
            EXPECT_EQ(nav.snapshot().hop_hosts, a.before.hop_hosts) << a.what << " / " << who;
            EXPECT_EQ(nav.snapshot().logout_pending, a.before.logout_pending)
                << a.what << " / " << who;
        }
    }
}

// Which origin is the service: exactly one.
TEST(NavPolicyAskers, TheServiceIsOneOrigin) {
    // The check accepts only https, the service host exactly and the service port, with or without
    // a path.
    EXPECT_TRUE(is_service_origin(base + "/admin"));
    EXPECT_TRUE(is_service_origin(base));
    // The scheme is matched without regard to case, as a browser serialises it in lower case.
    EXPECT_TRUE(is_service_origin("HTTPS://" + host + port_part + "/x"));
    EXPECT_FALSE(is_service_origin(sub + "/admin"));
    // The explicit port ":1" differs from the service's port, so this is another origin even on
    // the same host name.
    EXPECT_FALSE(is_service_origin("https://" + host + ":1/admin"));
    EXPECT_FALSE(is_service_origin("http://" + host + port_part + "/admin"));
    EXPECT_FALSE(is_service_origin("https://partner.example/admin"));
    // The host name followed by a trailing dot is written differently, and it is refused.
    EXPECT_FALSE(is_service_origin("https://" + host + "." + port_part + "/admin"));
    EXPECT_FALSE(is_service_origin(local));
    // The empty string and local pages, including the shell's own, are never the service origin.
    EXPECT_FALSE(is_service_origin(""));
}

}  // namespace
}  // namespace kv
