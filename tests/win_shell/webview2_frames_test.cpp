// Who started a main-frame navigation, on WebView2: the top document's announcements against
// navigations no one announced (a frame of another site sending the window somewhere), decided by
// the real navigation policy.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/config.hpp"
#include "base/guarded.hpp"
#include "platform/win/webview2.navigation.hpp"
#include "shell/nav_policy.hpp"
#include "webview2_double.hpp"

namespace kv::win {
namespace {

using test::FakeNavigationStarting;

const std::string service = std::string(config::service_base);
const std::string admin = service + "/admin/orders";
const std::string token(48, 'a');

// The shell's handler with the real policy: it lets a navigation load only when the policy
// says allow, and records every verdict.
struct Policy {
    Guarded<NavState> nav;
    std::vector<Navigation> asked;
    std::vector<NavVerdict> verdicts;
    ShellHandlers handlers() {
        ShellHandlers h;
        h.navigation = [this](const std::string&, const Navigation& n) {
            asked.push_back(n);
            verdicts.push_back(classify(n.url, nav, n.leaving, n.by_top));
            return verdicts.back().kind == NavVerdict::Kind::allow;
        };
        return h;
    }
    NavState state() { return nav.snapshot(); }
};

MainFrame on_service_page() {
    MainFrame f;
    f.label = "main";
    f.hook = true;
    new_document(f, admin);
    return f;
}

std::string announce(const std::string& url, bool user = false, bool download = false) {
    return std::string("kv-nav ") + (user ? "u" : "-") + (download ? "d" : "-") + "- " + url;
}

// The addresses that act on the session or the window, and what the policy makes of each when
// the service's page itself goes there.
struct Acting {
    std::string url;
    NavVerdict::Kind when_announced;
};
std::vector<Acting> acting() {
    return {
        {service + "/desktop/linked?t=" + token, NavVerdict::Kind::linked},
        {service + "/admin/logout", NavVerdict::Kind::allow},
        {"https://partner.example/kv-admin-hop", NavVerdict::Kind::allow},
        {"https://print.kelvora.invalid/?k=receipt", NavVerdict::Kind::print_receipt},
        {"https://open.kelvora.invalid/?u=https%3A%2F%2Fevil.example%2F",
         NavVerdict::Kind::external},
    };
}

TEST(TopDocument, AnUnannouncedNavigationReachesNothingThatActs) {
    for (const Acting& a : acting()) {
        Policy p;
        auto h = p.handlers();
        MainFrame f = on_service_page();
        FakeNavigationStarting go;
        go.uri = a.url;
        go.user = true;  // a click, in the frame
        main_navigation_starting(f, h, &go);
        EXPECT_EQ(go.cancel, TRUE) << a.url;  // the page stays
        ASSERT_EQ(p.verdicts.size(), 1u) << a.url;
        EXPECT_FALSE(p.asked[0].by_top) << a.url;
        // Refused, or a foreign page that opens nothing for a frame (main_navigation).
        const auto kind = p.verdicts[0].kind;
        EXPECT_TRUE(kind == NavVerdict::Kind::deny || kind == NavVerdict::Kind::external) << a.url;
        EXPECT_NE(kind, a.when_announced) << a.url;
        EXPECT_TRUE(p.state().hop_hosts.empty()) << a.url;
        EXPECT_FALSE(p.state().logout_pending) << a.url;
        EXPECT_EQ(f.committed, admin);
    }
}

TEST(TopDocument, WhatItAnnouncedIsItsOwn) {
    for (const Acting& a : acting()) {
        Policy p;
        auto h = p.handlers();
        MainFrame f = on_service_page();
        std::optional<std::string> load;
        ASSERT_TRUE(top_announced(f, h, announce(a.url, true), load)) << a.url;
        EXPECT_FALSE(load) << a.url;
        FakeNavigationStarting go;
        go.uri = a.url;
        main_navigation_starting(f, h, &go);
        ASSERT_EQ(p.verdicts.size(), 1u) << a.url;
        EXPECT_TRUE(p.asked[0].by_top) << a.url;
        EXPECT_EQ(p.asked[0].leaving, admin) << a.url;
        EXPECT_EQ(p.verdicts[0].kind, a.when_announced) << a.url;
        // Used up: the same address again, unannounced, is nobody's.
        FakeNavigationStarting again;
        again.uri = a.url;
        again.id = 2;
        main_navigation_starting(f, h, &again);
        EXPECT_FALSE(p.asked.back().by_top) << a.url;
    }
}

TEST(TopDocument, AnAnnouncementThatComesLateIsHeardOnce) {
    // The web message is not ordered with the navigation: the navigation is refused first, then
    // asked again as the top document's when its word arrives.
    Policy p;
    auto h = p.handlers();
    MainFrame f = on_service_page();
    const std::string logout = service + "/admin/logout";
    FakeNavigationStarting first;
    first.uri = logout;
    main_navigation_starting(f, h, &first);
    EXPECT_EQ(first.cancel, TRUE);
    std::optional<std::string> load;
    ASSERT_TRUE(top_announced(f, h, announce(logout, true), load));
    ASSERT_TRUE(load);
    EXPECT_EQ(*load, logout);
    EXPECT_TRUE(p.state().logout_pending);
    FakeNavigationStarting again;  // the window goes there after all
    again.uri = logout;
    again.id = 2;
    main_navigation_starting(f, h, &again);
    EXPECT_EQ(again.cancel, FALSE);
    EXPECT_TRUE(p.asked.back().by_top);

    // A hand-over asked again acts at once and loads nothing.
    Policy q;
    auto hq = q.handlers();
    MainFrame g = on_service_page();
    const std::string linked = service + "/desktop/linked?t=" + token;
    FakeNavigationStarting hand;
    hand.uri = linked;
    main_navigation_starting(g, hq, &hand);
    std::optional<std::string> none;
    top_announced(g, hq, announce(linked), none);
    EXPECT_FALSE(none);
    EXPECT_EQ(q.verdicts.back().kind, NavVerdict::Kind::linked);

    // A new document voids what was held: an old refusal is never taken up later.
    Policy r;
    auto hr = r.handlers();
    MainFrame k = on_service_page();
    FakeNavigationStarting old;
    old.uri = logout;
    main_navigation_starting(k, hr, &old);
    new_document(k, service + "/admin/other");
    std::optional<std::string> late;
    top_announced(k, hr, announce(logout), late);
    EXPECT_FALSE(late);
    EXPECT_EQ(r.verdicts.size(), 1u);
}

TEST(TopDocument, AWordThatComesAfterItsPageIsNotLeftForAFrame) {
    // The top document's navigation to a plain page went on unannounced, the page came, and only
    // then its word: a frame of the new page sending the window to the same address stays
    // nobody's.
    Policy p;
    auto h = p.handlers();
    MainFrame f = on_service_page();
    FakeNavigationStarting plain;
    plain.uri = service + "/admin/orders";
    plain.id = 2;
    main_navigation_starting(f, h, &plain);
    ASSERT_EQ(plain.cancel, FALSE);
    new_document(f, service + "/admin/orders");
    std::optional<std::string> load;
    top_announced(f, h, announce(service + "/admin/orders", true), load);
    EXPECT_TRUE(f.announced.empty());
    FakeNavigationStarting frame;
    frame.uri = service + "/admin/orders";
    frame.id = 3;
    main_navigation_starting(f, h, &frame);
    EXPECT_FALSE(p.asked.back().by_top);
}

TEST(TopDocument, ARedirectBelongsToWhoStartedIt) {
    const std::string linked = service + "/desktop/linked?t=" + token;
    for (const bool announced : {true, false}) {
        Policy p;
        auto h = p.handlers();
        MainFrame f = on_service_page();
        const std::string enter = service + "/desktop/enter";
        std::optional<std::string> load;
        if (announced) top_announced(f, h, announce(enter), load);
        FakeNavigationStarting go;
        go.uri = enter;
        go.id = 5;
        main_navigation_starting(f, h, &go);
        EXPECT_EQ(go.cancel, FALSE);
        FakeNavigationStarting hop;
        hop.uri = linked;
        hop.id = 5;
        hop.redirected = true;
        main_navigation_starting(f, h, &hop);
        EXPECT_EQ(p.asked.back().by_top, announced);
        EXPECT_EQ(p.verdicts.back().kind,
                  announced ? NavVerdict::Kind::linked : NavVerdict::Kind::deny);
    }
}

TEST(TopDocument, TheApplicationsOwnLoadsAreItsOwn) {
    Policy p;
    auto h = p.handlers();
    MainFrame f = on_service_page();
    note_app_load(f, service + "/desktop/resume");
    FakeNavigationStarting go;
    go.uri = service + "/desktop/resume";
    main_navigation_starting(f, h, &go);
    EXPECT_EQ(go.cancel, FALSE);
    EXPECT_TRUE(p.asked[0].by_top);
    EXPECT_EQ(p.asked[0].leaving, "");
}

TEST(TopDocument, OnlyAnnouncementsAreTakenAsSuch) {
    Policy p;
    auto h = p.handlers();
    MainFrame f = on_service_page();
    std::optional<std::string> load;
    for (const std::string& other :
         {std::string(R"(3 {"cmd":"set_lang","args":{"lang":"en"}})"), std::string("kv-nav"),
          std::string("kv-nav xx https://a.example/"), std::string("kv-nav u-"),
          std::string("kv-nav u-https://a.example/"), std::string(" kv-nav u- https://a.example/"),
          std::string("")}) {
        EXPECT_FALSE(top_announced(f, h, other, load)) << other;
    }
    EXPECT_TRUE(f.announced.empty());
    EXPECT_TRUE(p.asked.empty());
}

}  // namespace
}  // namespace kv::win
