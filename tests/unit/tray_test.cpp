// The tray icon and its menu on the recording shell: what start-up makes, and what each entry and
// click does to the windows and the alert state.
#include "shell/tray.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <tuple>

#include "shell/lifecycle.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

// Each test starts from a startup that succeeded on the recording shell, so the tray and the main
// window already exist; the helpers below read and reset that shell's state.
class Tray : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(startup(t.app).ok()); }

    test::FakeWindow& main_window() { return t.shell.windows.at("main"); }
    bool muted() { return t.app.alerts->snapshot().muted; }
    // Hides, minimizes and unfocuses the main window, then clears the recorded calls so later
    // checks compare only what the next click caused.
    void away() {
        main_window().visible = false;
        main_window().minimized = true;
        main_window().focused = false;
        t.shell.calls.clear();
    }
    // All three must hold, which matches the three calls "show", "unminimize" and "focus" that
    // Open is expected to make.
    bool shown() {
        auto& w = main_window();
        return w.visible && !w.minimized && w.focused;
    }

    test::TestApp t;
};

TEST_F(Tray, TheMenuHoldsFiveEntriesInOrder) {
    ASSERT_TRUE(t.shell.tray.has_value());
    const TraySpec& desc = *t.shell.tray;
    EXPECT_EQ(desc.id, "main");
    EXPECT_EQ(desc.tooltip, "Kelvora");
    EXPECT_FALSE(desc.menu_on_left_click);
    using K = TrayEntryKind;
    // Order is part of the check: the tuples are compared as a whole vector, and the separator
    // carries an empty id and label.
    const std::vector<std::tuple<K, std::string, std::string>> want = {
        {K::item, "open", "Kelvora খুলুন / Open"},
        {K::check, "mute", "বার্তা বন্ধ রাখুন / Mute alerts"},
        {K::item, "printer", "প্রিন্টার\u2026 / Printers\u2026"},
        {K::separator, "", ""},
        {K::item, "quit", "বের হন / Quit"},
    };
    std::vector<std::tuple<K, std::string, std::string>> got;
    for (const auto& e : desc.menu) got.emplace_back(e.kind, e.id, e.label);
    EXPECT_EQ(got, want);
    // at() throws if no mark was ever recorded for "mute", so this also proves startup set the
    // mark.
    EXPECT_EQ(t.shell.tray_checks.at("mute"), false) << "the mark starts clear";
}

TEST_F(Tray, IsMadeFirstBeforeTheMainWindow) {
    auto& calls = t.shell.calls;
    // Calls are recorded in order, so comparing the two iterators tells which came first; rfind
    // with position 0 acts as a starts-with test.
    auto tray = std::find(calls.begin(), calls.end(), "create_tray main");
    auto window = std::find_if(calls.begin(), calls.end(), [](const std::string& c) {
        return c.rfind("create main ", 0) == 0;
    });
    ASSERT_NE(tray, calls.end());
    ASSERT_NE(window, calls.end());
    EXPECT_LT(tray, window);
}

// This test uses no fixture, because the fixture's SetUp asserts that startup succeeds.
TEST(TrayStart, AFailedTrayEndsStartUpBeforeAnyWindow) {
    test::TestApp t;
    t.shell.tray_failure = "no menu today";
    auto started = startup(t.app);
    ASSERT_FALSE(started.ok());
    EXPECT_EQ(started.error(), "no menu today");
    EXPECT_TRUE(t.shell.windows.empty());
}

TEST_F(Tray, OpenBringsBackAWindowClosedToTheTray) {
    away();
    t.shell.click_tray_entry("open");
    EXPECT_TRUE(shown());
    EXPECT_EQ(t.shell.calls,
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
}

TEST_F(Tray, OpenWithoutAMainWindowDoesNothing) {
    t.shell.windows.clear();
    t.shell.calls.clear();
    t.shell.click_tray_entry("open");
    // {left, true, false} is the one click the parameter table below expects to show the window,
    // so both the menu path and the icon path are checked with the main window gone.
    t.shell.tray_handlers.icon_event({TrayButton::left, true, false});
    EXPECT_TRUE(t.shell.calls.empty());
}

TEST_F(Tray, MuteFlipsTheMarkAndMutingTogether) {
    // The mark starts clear, so three clicks must give true, false, true; each click flips both
    // the check mark and the muted state together.
    for (bool want : {true, false, true}) {
        const auto unread = t.app.alerts->snapshot().unread;
        t.shell.click_tray_entry("mute");
        EXPECT_EQ(t.shell.tray_checks.at("mute"), want);
        EXPECT_EQ(muted(), want);
        EXPECT_EQ(t.app.alerts->snapshot().unread, unread) << "the count goes on as before";
    }
}

TEST_F(Tray, MuteTouchesNoWindow) {
    away();
    t.shell.click_tray_entry("mute");
    EXPECT_TRUE(t.shell.calls.empty());
    EXPECT_FALSE(main_window().visible);
}

TEST_F(Tray, QuitExitsWithZero) {
    t.shell.click_tray_entry("quit");
    EXPECT_EQ(t.shell.exit_code, 0);
}

TEST_F(Tray, PrintersOpensThePrintersWindowAndNothingElse) {
    away();
    t.shell.click_tray_entry("printer");
    ASSERT_EQ(t.shell.calls.size(), 1u);
    EXPECT_EQ(t.shell.calls[0].rfind("create printer ", 0), 0u) << t.shell.calls[0];
    EXPECT_FALSE(main_window().visible);
}

TEST_F(Tray, UnknownEntriesLeaveEverythingAsItWas) {
    // Each id differs from a real entry only by case or a trailing space, is empty, or names the
    // separator; none of them may match.
    for (const char* id : {"Quit", "", "separator", "mute ", "printer "}) {
        away();
        t.shell.click_tray_entry(id);
        EXPECT_TRUE(t.shell.calls.empty()) << id;
        EXPECT_FALSE(t.shell.exit_code.has_value()) << id;
        EXPECT_FALSE(muted()) << id;
    }
}

struct ClickCase {
    TrayClick click;
    bool shows;
};

class TrayClicks : public Tray, public ::testing::WithParamInterface<ClickCase> {};

// When the window is not meant to show, no shell call may be recorded at all; when it is, shown()
// checks the result.
TEST_P(TrayClicks, OnlyALeftButtonComingUpShowsTheWindow) {
    away();
    t.shell.tray_handlers.icon_event(GetParam().click);
    EXPECT_EQ(shown(), GetParam().shows);
    if (!GetParam().shows) EXPECT_TRUE(t.shell.calls.empty());
    EXPECT_FALSE(muted());
}

// Only the first value shows the window; changing either flag, or using the right or middle
// button, leaves it hidden.
INSTANTIATE_TEST_SUITE_P(Clicks, TrayClicks,
                         ::testing::Values(ClickCase{{TrayButton::left, true, false}, true},
                                           ClickCase{{TrayButton::left, false, false}, false},
                                           ClickCase{{TrayButton::left, true, true}, false},
                                           ClickCase{{TrayButton::right, true, false}, false},
                                           ClickCase{{TrayButton::right, false, false}, false},
                                           ClickCase{{TrayButton::middle, true, false}, false}));

}  // namespace
}  // namespace kv
