/*
 * Tests how the shell's lifecycle handlers treat the main window. They cover its startup
 * description, what a close request does depending on whether a link token is held and whether the
 * desktop shows a tray, focus clearing the unread count, and a second launch bringing the window
 * back. Each fixture test first runs startup() on a TestApp. It then calls on_window_event,
 * on_second_launch or show_main and reads what the recording shell kept: windows, notifications,
 * calls and exit code. Being signed in here means only that a 48-character link token sits in the
 * shared alerts state.
 */
#include "shell/lifecycle.hpp"

#include <gtest/gtest.h>

#include "support/test_app.hpp"

namespace kv {
namespace {

class Lifecycle : public ::testing::Test {
  protected:
    // Every test reads the main window that startup creates, so a failed startup stops the test
    // here instead of failing later on a missing window.
    void SetUp() override { ASSERT_TRUE(startup(t.app).ok()); }
    void sign_in() {
        // Only the token is set, through the alerts' with(), which hands over the state to change;
        // nothing else about signing in is simulated.
        t.app.alerts->with([](Alerts& a) { a.link_token = std::string(48, 'a'); });
    }
    test::TestApp t;
};

TEST_F(Lifecycle, StartsTheMainWindowOnTheLocalStartPage) {
    auto& w = t.shell.windows.at("main");
    EXPECT_EQ(w.desc.url, "kelvora://localhost/index.html");
    EXPECT_EQ(w.title, "Kelvora");
    // All four sizes are compared as one tuple, so a single failure prints every value side by
    // side.
    EXPECT_EQ(std::tuple(w.desc.width, w.desc.height, w.desc.min_width, w.desc.min_height),
              std::tuple(1280, 820, 1024, 680));
    EXPECT_TRUE(w.desc.visible);
    EXPECT_TRUE(w.desc.navigation_hook);
    // A page that keeps crashing leaves the window on the offline screen, never blank.
    EXPECT_EQ(w.desc.crash_url, "kelvora://localhost/index.html#offline");
}

TEST_F(Lifecycle, CloseWithoutLinkTokenLetsTheWindowCloseAndTheAppExit) {
    // The return value tells whether the close may go on; true lets the window close, but the app
    // does not exit yet.
    EXPECT_TRUE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_TRUE(t.shell.notifications.empty());
    EXPECT_FALSE(t.shell.exit_code.has_value());
    // The exit code is set at destruction of the main window, not at the close request, and it is
    // 0.
    on_window_event(t.app, "main", WindowEvent::destroyed);
    EXPECT_EQ(t.shell.exit_code, 0);
}

TEST_F(Lifecycle, CloseWhileLinkedHidesAndShowsTheNoticeOnce) {
    sign_in();
    // False vetoes the close: the window is hidden instead and the tray notice is posted.
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").visible);
    ASSERT_EQ(t.shell.notifications.size(), 1u);
    EXPECT_EQ(t.shell.notifications[0].title, "Kelvora");
    EXPECT_EQ(t.shell.notifications[0].body, tray_notice_bn);

    // The window is shown again by hand so a second close can be tried in the same run; the notice
    // must not repeat.
    t.shell.windows.at("main").visible = true;
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").visible);
    EXPECT_EQ(t.shell.notifications.size(), 1u) << "the notice is shown once per run";
    EXPECT_FALSE(t.shell.exit_code.has_value());
}

// A desktop that shows no tray icon (no panel takes it): a hidden window could come back only by
// launching again. Closing minimizes instead, and the notice, which points to the tray, is kept
// for a close that really goes to the tray.
TEST_F(Lifecycle, CloseWhileLinkedWithNoTrayMinimizes) {
    sign_in();
    // Clearing the recorded calls leaves only those the close makes, so the comparison below is
    // exact.
    t.shell.tray_on_desktop = false;
    t.shell.calls.clear();
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_EQ(t.shell.calls, std::vector<std::string>{"minimize main"});
    EXPECT_TRUE(t.shell.windows.at("main").visible);
    EXPECT_TRUE(t.shell.windows.at("main").minimized);
    EXPECT_TRUE(t.shell.notifications.empty());
    // The notice flag stays unset, so the notice is still owed to the first close that really goes
    // to the tray.
    EXPECT_FALSE(t.app.alerts->snapshot().tray_notice_shown);

    // A panel comes up later: the next close goes to the tray, with the notice.
    t.shell.tray_on_desktop = true;
    EXPECT_FALSE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").visible);
    ASSERT_EQ(t.shell.notifications.size(), 1u);
    EXPECT_EQ(t.shell.notifications[0].body, tray_notice_bn);
}

TEST_F(Lifecycle, CloseWithNoTrayAndNoLinkTokenStillCloses) {
    // Without a link token, a missing tray changes nothing: the close goes through and the window
    // is not minimized.
    t.shell.tray_on_desktop = false;
    EXPECT_TRUE(on_window_event(t.app, "main", WindowEvent::close_requested));
    EXPECT_FALSE(t.shell.windows.at("main").minimized);
}

TEST_F(Lifecycle, TheNoticeSpeaksTheLanguageChosenBeforeTheFirstClose) {
    sign_in();
    // The language is read when the notice is posted, so switching it after sign-in but before the
    // close gives the English text.
    t.app.alerts->with([](Alerts& a) { a.english = true; });
    on_window_event(t.app, "main", WindowEvent::close_requested);
    ASSERT_EQ(t.shell.notifications.size(), 1u);
    EXPECT_EQ(t.shell.notifications[0].body, tray_notice_en);
}

TEST_F(Lifecycle, OtherWindowsAreLeftAlone) {
    sign_in();
    // Only the exact label "main" is handled: "printer" closes freely, and destroying "ticket" or
    // "Main" (case differs) sets no exit code and posts nothing.
    EXPECT_TRUE(on_window_event(t.app, "printer", WindowEvent::close_requested));
    on_window_event(t.app, "ticket", WindowEvent::destroyed);
    on_window_event(t.app, "Main", WindowEvent::destroyed);
    EXPECT_FALSE(t.shell.exit_code.has_value());
    EXPECT_TRUE(t.shell.notifications.empty());
}

TEST_F(Lifecycle, FocusResetsTheUnreadCountAndTitle) {
    // Three unread and a "(3) Kelvora" title go back to 0 and "Kelvora" on focus.
    t.app.alerts->with([](Alerts& a) { a.unread = 3; });
    t.shell.windows.at("main").title = "(3) Kelvora";
    t.shell.calls.clear();
    on_window_event(t.app, "main", WindowEvent::focus_gained);
    EXPECT_EQ(t.app.alerts->snapshot().unread, 0u);
    EXPECT_EQ(t.shell.windows.at("main").title, "Kelvora");

    t.shell.calls.clear();
    on_window_event(t.app, "main", WindowEvent::focus_gained);
    // A second focus with nothing unread must make no shell call at all, not even a title set to
    // the same text.
    EXPECT_TRUE(t.shell.calls.empty()) << "with nothing unread, focus changes nothing";
}

TEST_F(Lifecycle, ShowMainBringsTheWindowBackStepByStep) {
    auto& w = t.shell.windows.at("main");
    w.visible = false;
    w.minimized = true;
    t.shell.calls.clear();
    // A second launch must show, unminimize and focus, in that order, and the window ends visible,
    // restored and focused.
    on_second_launch(t.app);
    EXPECT_EQ(t.shell.calls,
              (std::vector<std::string>{"show main", "unminimize main", "focus main"}));
    EXPECT_TRUE(w.visible);
    EXPECT_FALSE(w.minimized);
    EXPECT_TRUE(w.focused);
}

// Without the fixture, startup never runs, so there is no main window and show_main must return
// without calling the shell.
TEST(ShowMain, WithoutAMainWindowDoesNothing) {
    test::TestApp t;
    show_main(t.app);
    EXPECT_TRUE(t.shell.calls.empty());
}

}  // namespace
}  // namespace kv
