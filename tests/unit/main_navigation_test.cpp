// The main window's navigation handler: each verdict of the policy acted on, through the shell
// handlers the application installs.
#include "shell/main_navigation.hpp"

#include <gtest/gtest.h>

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
