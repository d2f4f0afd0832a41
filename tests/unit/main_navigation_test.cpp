// The main window's navigation handler: each verdict of the policy acted on, through the shell
// handlers the application installs.
#include "shell/main_navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
#include "support/standin_service.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

const std::string base(config::service_base);

class MainNavigation : public ::testing::Test {
  protected:
    void SetUp() override {
        install_handlers(t.app, dispatcher);
        ASSERT_TRUE(startup(t.app).ok());
        t.shell.calls.clear();
    }
    bool navigate(const std::string& url, const std::string& leaving = base + "/admin") {
        return t.shell.handlers.navigation("main", Navigation{url, leaving});
    }
    std::string main_url() { return t.shell.windows.at("main").url; }
    test::TestApp t;
    Dispatcher dispatcher;
};

struct Acted {
    const char* what;
    std::string url;
    bool proceeds;
    std::vector<std::string> calls;  // what the shell was asked to do
};

TEST_F(MainNavigation, ActsOnEachVerdict) {
    const std::vector<Acted> table = {
        {"administration stays", base + "/admin/orders", true, {}},
        {"foreign page opens in the browser",
         "https://example.com/a?b=1",
         false,
         {"open https://example.com/a?b=1"}},
        {"plain http opens in the browser",
         "http://example.com/",
         false,
         {"open http://example.com/"}},
        {"mail link", "mailto:shop@example.com", false, {"open mailto:shop@example.com"}},
        {"open sentinel",
         "https://open.kelvora.invalid/?u=https%3A%2F%2Fexample.com%2Fx",
         false,
         {"open https://example.com/x"}},
        {"refused address: nothing at all", "file:///etc/passwd", false, {}},
        {"open sentinel without a usable address",
         "https://open.kelvora.invalid/?u=javascript:1",
         false,
         {}},
        {"print sentinel: cancelled, nothing opened",
         "https://print.kelvora.invalid/?k=receipt",
         false,
         {}},
    };
    for (const auto& c : table) {
        t.shell.calls.clear();
        t.app.nav->with([](NavState& st) { st.opens = {}; });  // each case on its own
        EXPECT_EQ(navigate(c.url), c.proceeds) << c.what;
        EXPECT_EQ(t.shell.calls, c.calls) << c.what;
    }
}

// The service hands the link over: the token is kept (never loaded as a page) and the window goes
// on to the administration; closing it now sends it to the tray. The news are asked for at once,
// of the app's own service: never of the build's default port, where another program may listen.
TEST_F(MainNavigation, LinkedHandsTheTokenOverAndOpensTheAdministration) {
    if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
    auto service = test::make_standin("unit-test-control-secret");
    ASSERT_TRUE(service->start()) << service->error();
    t.app.service = test::standin_target(*service);
    const std::string token(48, 'k');
    // A token the service knows: its answer must not end the link before the close is tried.
    service->with_shop([&](standin::Shop& shop) { shop.tokens.emplace_back(token, 0); });
    EXPECT_FALSE(navigate(base + "/desktop/linked?t=" + token, base + "/desktop/enter?code=x"));
    EXPECT_EQ(t.app.alerts->snapshot().link_token, token);
    ASSERT_TRUE(t.shell.run_ui_until([&] { return main_url() == base + "/admin"; }));
    ASSERT_TRUE(
        t.shell.run_ui_until([&] { return !service->received("/desktop/api/pulse").empty(); }));
    EXPECT_EQ(service->received("/desktop/api/pulse")[0].headers.value("authorization", ""),
              "Bearer " + token);
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").visible);
    t.runtime.stop();  // the pulse's answer is in hand before its service goes
}

TEST_F(MainNavigation, LinkedWithABadTokenSignsInWithoutOne) {
    t.app.alerts->with([](Alerts& a) { a.link_token = std::string(48, 'o'); });
    EXPECT_FALSE(navigate(base + "/desktop/linked?t=short", base + "/desktop/enter?code=x"));
    EXPECT_EQ(t.app.alerts->snapshot().link_token, std::nullopt);
    ASSERT_TRUE(t.shell.run_ui_until([&] { return main_url() == base + "/admin"; }));
}

// Sign-out on the service: "/logout" arms the note, the service's login page brings the window
// back to the local login screen with it, the web view's data wiped.
TEST_F(MainNavigation, SignOutReturnsToTheLoginScreenWithTheNote) {
    t.app.alerts->with([](Alerts& a) { a.link_token = std::string(48, 'o'); });
    EXPECT_TRUE(navigate(base + "/logout"));
    EXPECT_FALSE(navigate(base + "/login", base + "/logout"));
    EXPECT_EQ(t.app.alerts->snapshot().link_token, std::nullopt);
    const std::string login = std::string(config::local_origin) + "/index.html#login?bye=1";
    ASSERT_TRUE(t.shell.run_ui_until([&] { return main_url() == login; }));
    EXPECT_NE(std::find(t.shell.calls.begin(), t.shell.calls.end(), "clear main"),
              t.shell.calls.end());
}

// Expiry: back to the login screen without the note, and nothing wiped.
TEST_F(MainNavigation, ExpiryReturnsToTheLoginScreenWithoutTheNote) {
    t.app.alerts->with([](Alerts& a) { a.link_token = std::string(48, 'o'); });
    EXPECT_FALSE(navigate(base + "/desktop/login-needed"));
    EXPECT_EQ(t.app.alerts->snapshot().link_token, std::nullopt);
    const std::string login = std::string(config::local_origin) + "/index.html#login";
    ASSERT_TRUE(t.shell.run_ui_until([&] { return main_url() == login; }));
    EXPECT_EQ(std::find(t.shell.calls.begin(), t.shell.calls.end(), "clear main"),
              t.shell.calls.end());
}

TEST_F(MainNavigation, BrowserFailureLeavesTheWindowWhereItIs) {
    t.shell.fail_open_url = true;
    EXPECT_FALSE(navigate("https://example.com/"));
    EXPECT_EQ(t.shell.calls, std::vector<std::string>{"open https://example.com/"});
    EXPECT_TRUE(t.shell.opened_urls.empty());
}

TEST_F(MainNavigation, OtherWindowsAreNotPoliced) {
    EXPECT_TRUE(t.shell.handlers.navigation("printer", Navigation{"https://example.com/", ""}));
    EXPECT_EQ(t.shell.handlers.navigation_check("printer", Navigation{"file:///x", ""}),
              FrameCheck::allowed);
    EXPECT_TRUE(t.shell.calls.empty());
}

TEST_F(MainNavigation, AskingFirstDecidesNothing) {
    auto ask = [&](const std::string& url, const std::string& leaving) {
        return t.shell.handlers.navigation_check("main", Navigation{url, leaving}) ==
               FrameCheck::allowed;
    };
    EXPECT_TRUE(ask(base + "/logout", base + "/admin"));
    EXPECT_FALSE(ask("https://example.com/", base + "/admin"));
    EXPECT_TRUE(ask("https://partner.example/kv-admin-hop", base + "/admin"));
    EXPECT_TRUE(t.shell.calls.empty());
    NavState st = t.app.nav->snapshot();
    EXPECT_FALSE(st.logout_pending);
    EXPECT_TRUE(st.hop_hosts.empty());
    // The navigation itself then records what it must.
    EXPECT_TRUE(navigate("https://partner.example/kv-admin-hop", base + "/admin"));
    EXPECT_TRUE(t.app.nav->snapshot().hop_hosts.contains("partner.example"));
}

// What the shell may let through before it knows the frame: an address that only the top
// document may go to is refused for every frame when another frame may have started it; other
// refusals leave iframes free to load.
TEST_F(MainNavigation, FrameCheckTellsWhatNoFrameMayLoad) {
    struct FrameCase {
        const char* what;
        std::string url;
        bool by_top;
        FrameCheck expect;
    };
    const std::string admin = base + "/admin";
    const std::vector<FrameCase> table = {
        {"administration", base + "/admin/x", false, FrameCheck::allowed},
        {"foreign site: an iframe may show it", "https://example.com/", false,
         FrameCheck::main_refused},
        {"data: iframe", "data:text/html,x", false, FrameCheck::main_refused},
        {"link token from a frame", base + "/desktop/linked?t=" + std::string(48, 'k'), false,
         FrameCheck::refused},
        {"sign-out from a frame", base + "/admin/logout", false, FrameCheck::refused},
        {"login needed from a frame", base + "/desktop/login-needed", false, FrameCheck::refused},
        {"print sentinel from a frame", "https://print.kelvora.invalid/?k=receipt", false,
         FrameCheck::refused},
        {"hop from a frame: a foreign page", "https://partner.example/kv-admin-hop", false,
         FrameCheck::main_refused},
        {"link token redirect of the top document's own road",
         base + "/desktop/linked?t=" + std::string(48, 'k'), true, FrameCheck::main_refused},
        {"sign-out by the top document", base + "/admin/logout", true, FrameCheck::allowed},
    };
    for (const auto& c : table) {
        EXPECT_EQ(t.shell.handlers.navigation_check("main", Navigation{c.url, admin, c.by_top}),
                  c.expect)
            << c.what;
    }
    EXPECT_TRUE(t.shell.calls.empty());
}

// The attacks themselves, as the handler sees them once the shell knows they are the main
// frame's: nothing is acted on, the sign-in stays, nothing is admitted.
TEST_F(MainNavigation, NavigationsStartedByAnotherFrameActOnNothing) {
    const std::string token(48, 't');
    t.app.alerts->with([&](Alerts& a) { a.link_token = token; });
    const std::string admin = base + "/admin";
    for (const std::string url :
         {base + "/desktop/linked?t=" + std::string(48, 'x'), base + "/desktop/linked",
          base + "/admin/logout", base + "/desktop/login-needed", base + "/login",
          std::string("https://print.kelvora.invalid/?k=receipt"),
          std::string("https://open.kelvora.invalid/?u=https%3A%2F%2Fevil.example%2F"),
          std::string("https://partner.example/kv-admin-hop"), std::string("about:blank")}) {
        EXPECT_FALSE(t.shell.handlers.navigation("main", Navigation{url, admin, false})) << url;
    }
    t.shell.drain_ui();
    EXPECT_EQ(t.app.alerts->snapshot().link_token, token);
    EXPECT_FALSE(t.app.nav->snapshot().logout_pending);
    EXPECT_TRUE(t.app.nav->snapshot().hop_hosts.empty());
    // Not even the foreign hop page opens in the browser: only the top document opens anything.
    EXPECT_EQ(t.shell.calls, std::vector<std::string>{});
    EXPECT_TRUE(t.shell.silent_prints.empty());
}

// A frame that sends the window outside it again and again, by itself or from a sandbox that
// allows top navigation, opens nothing, however long it goes on; the top document's own link
// then still opens at once.
TEST_F(MainNavigation, FramesSendingTheWindowOutsideOpenNothing) {
    const std::string admin = base + "/admin";
    t.app.nav->with([](NavState& n) { n.hop_hosts.insert("partner.example"); });
    for (int i = 0; i < 60; ++i) {
        for (const std::string url :
             {base + "/pricing?" + std::to_string(i), "https://evil.example/" + std::to_string(i),
              std::string("https://other.example/kv-admin-hop"),
              std::string("https://partner.example/about"), std::string("http://evil.example/"),
              std::string("mailto:a@evil.example"), std::string("tel:+1")}) {
            EXPECT_FALSE(t.shell.handlers.navigation("main", Navigation{url, admin, false})) << url;
        }
    }
    t.shell.drain_ui();
    EXPECT_TRUE(t.shell.opened_urls.empty());
    EXPECT_EQ(t.app.nav->snapshot().hop_hosts, std::set<std::string>{"partner.example"});
    EXPECT_FALSE(t.shell.handlers.navigation("main", Navigation{base + "/pricing", admin, true}));
    t.shell.drain_ui();
    EXPECT_EQ(t.shell.opened_urls, std::vector<std::string>{base + "/pricing"});
}

// A page that asks the browser to open addresses as fast as it can gets a few, then one a second.
TEST_F(MainNavigation, AStormOfOpensLaunchesTheBrowserAFewTimesOnly) {
    for (int i = 0; i < 60; ++i) {
        navigate("https://open.kelvora.invalid/?u=https%3A%2F%2Fexample.com%2F" +
                 std::to_string(i));
    }
    EXPECT_EQ(t.shell.opened_urls,
              (std::vector<std::string>{"https://example.com/0", "https://example.com/1",
                                        "https://example.com/2"}));
}

TEST(OpenBudget, ABurstThenOneASecond) {
    using namespace std::chrono_literals;
    OpenBudget b;
    const auto t0 = std::chrono::steady_clock::time_point{} + 100s;
    int opened = 0;
    for (int i = 0; i < 10; ++i) opened += spend_open(b, t0 + i * 10ms);
    EXPECT_EQ(opened, 3);
    EXPECT_FALSE(spend_open(b, t0 + 500ms));
    EXPECT_TRUE(spend_open(b, t0 + 1100ms));
    EXPECT_FALSE(spend_open(b, t0 + 1200ms));
    EXPECT_TRUE(spend_open(b, t0 + 2200ms));
    // A quiet while refills the burst, no more.
    opened = 0;
    for (int i = 0; i < 10; ++i) opened += spend_open(b, t0 + 60s + i * 1ms);
    EXPECT_EQ(opened, 3);
    // A clock that goes back takes nothing away and gives nothing.
    EXPECT_FALSE(spend_open(b, t0));
}

// Downloads: the top document of a page the window may show, after a user action, and for the
// main window only.
TEST_F(MainNavigation, DownloadsOnlyForTheMainWindowsOwnPagesByAUserAction) {
    struct DownloadCase {
        const char* what;
        std::string label;
        DownloadRequest request;
        bool allowed;
    };
    const std::string bill = base + "/admin/orders/1/bill";
    const std::vector<DownloadCase> table = {
        {"an export of the administration", "main", {base + "/admin/export.csv", bill, true}, true},
        {"a file the page made", "main", {"blob:" + base + "/1234", bill, true}, true},
        {"no user action", "main", {base + "/admin/export.csv", bill, false}, false},
        {"another window", "printer", {base + "/admin/export.csv", bill, true}, false},
        {"from a page that may not stay in the window",
         "main",
         {"https://example.com/x.pdf", "https://example.com/", true},
         false},
        {"from a local page",
         "main",
         {base + "/admin/export.csv", std::string(config::local_origin) + "/index.html", true},
         false},
        {"a file address", "main", {"file:///etc/passwd", bill, true}, false},
        {"plain http", "main", {"http://example.com/x.pdf", bill, true}, false},
    };
    for (const auto& c : table) {
        EXPECT_EQ(t.shell.handlers.download(c.label, c.request), c.allowed) << c.what;
    }
}

TEST_F(MainNavigation, ASavedDownloadIsAnnouncedInTheNativeLanguage) {
    t.shell.handlers.download_done("main", "invoice (1).pdf", true);
    t.app.alerts->with([](Alerts& a) { a.english = true; });
    t.shell.handlers.download_done("main", "notes.txt", true);
    t.shell.handlers.download_done("main", "report.csv", false);
    ASSERT_EQ(t.shell.notifications.size(), 3u);
    EXPECT_EQ(t.shell.notifications[0].title, "Kelvora");
    EXPECT_EQ(t.shell.notifications[0].body, "ডাউনলোড ফোল্ডারে রাখা হয়েছে: invoice (1).pdf");
    EXPECT_EQ(t.shell.notifications[1].body, "Saved in Downloads: notes.txt");
    EXPECT_EQ(t.shell.notifications[2].body, "Could not save report.csv");
}

}  // namespace
}  // namespace kv
