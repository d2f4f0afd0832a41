// The main window's navigation handler: each verdict of the policy acted on, through the shell
// handlers the application installs.
#include "shell/main_navigation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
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
        EXPECT_EQ(navigate(c.url), c.proceeds) << c.what;
        EXPECT_EQ(t.shell.calls, c.calls) << c.what;
    }
}

// The service hands the link over: the token is kept (never loaded as a page) and the window goes
// on to the administration; closing it now sends it to the tray.
TEST_F(MainNavigation, LinkedHandsTheTokenOverAndOpensTheAdministration) {
    const std::string token(48, 'k');
    EXPECT_FALSE(navigate(base + "/desktop/linked?t=" + token, base + "/desktop/enter?code=x"));
    EXPECT_EQ(t.app.alerts->snapshot().link_token, token);
    ASSERT_TRUE(t.shell.run_ui_until([&] { return main_url() == base + "/admin"; }));
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").visible);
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
    EXPECT_TRUE(t.shell.handlers.navigation_allowed("printer", Navigation{"file:///x", ""}));
    EXPECT_TRUE(t.shell.calls.empty());
}

TEST_F(MainNavigation, AskingFirstDecidesNothing) {
    auto ask = [&](const std::string& url, const std::string& leaving) {
        return t.shell.handlers.navigation_allowed("main", Navigation{url, leaving});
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

}  // namespace
}  // namespace kv
