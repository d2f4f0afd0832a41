// The shell's tray icon, taskbar badge and window size against stand-ins of what Wine cannot
// show: a notification area that refuses the icon while Windows starts, a taskbar that makes the
// window's button late and again after Explorer restarts, and two monitors of different DPIs.
// Wine still makes the real windows, timers and messages; runs under Xvfb (tests/win_shell/run.sh).
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/win/win.convert.hpp"
#include "platform/win/win.shell.hpp"
#include "platform/win/win.window.hpp"
#include "shell/tray.hpp"

namespace kv::win {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Runs the thread's messages (the shell's timers and queue among them) until `done` or `limit`.
bool pump_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        MSG msg;
        while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
        MsgWaitForMultipleObjects(0, nullptr, FALSE, 10, QS_ALLINPUT);
    }
    return true;
}

// Runs the thread's messages for a while.
void pump_for(std::chrono::milliseconds span) {
    pump_until([] { return false; }, span);
}

// A notification area as Explorer keeps it: one icon or none. Adds fail while `refusals` lasts
// (Windows still starting); `lost_answers` adds place the icon but report failure (Explorer took
// too long to answer).
struct FakeTray {
    int refusals = 0;
    int lost_answers = 0;
    bool icon = false;
    std::vector<std::string> calls;  // "add ok", "add failed", "modify ok", "balloon <title>"...
    std::vector<std::wstring> balloons;

    BOOL call(DWORD message, NOTIFYICONDATAW* d) {
        switch (message) {
            case NIM_ADD:
                if (icon) return record("add failed (there)", FALSE);
                if (refusals > 0) {
                    --refusals;
                    return record("add failed", FALSE);
                }
                icon = true;
                if (lost_answers > 0) {
                    --lost_answers;
                    return record("add failed (placed)", FALSE);
                }
                return record("add ok", TRUE);
            case NIM_MODIFY:
                if (!icon) return record("modify failed", FALSE);
                if (d->uFlags & NIF_INFO) {
                    balloons.emplace_back(d->szInfo);
                    return record("balloon " + utf8(d->szInfoTitle), TRUE);
                }
                return record("modify ok", TRUE);
            case NIM_SETVERSION:
                return record(icon ? "version ok" : "version failed", icon);
            case NIM_DELETE: {
                const BOOL was = icon;
                icon = false;
                return record("delete", was);
            }
            default:
                return record("other", FALSE);
        }
    }
    BOOL record(std::string what, BOOL result) {
        calls.push_back(std::move(what));
        return result;
    }
    int count(const std::string& what) const {
        int n = 0;
        for (const auto& c : calls) n += c == what;
        return n;
    }
};

struct TrayShell {
    explicit TrayShell(FakeTray& fake, int tries = 20) {
        ShellOptions options;
        options.web_views = false;
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        options.config_dir = temp;
        options.data_dir = temp;
        options.calls.notify_icon = [&fake](DWORD m, NOTIFYICONDATAW* d) {
            return fake.call(m, d);
        };
        options.tray_retry.every = 20ms;
        options.tray_retry.tries = tries;
        shell = std::make_unique<WinShell>(options);
    }
    Status make_tray() { return shell->create_tray(tray_spec(), TrayHandlers{}); }
    std::unique_ptr<WinShell> shell;
};

TEST(TrayIcon, RefusedWhileWindowsStartsThenPlacedByALaterTry) {
    for (int refusals : {1, 3, 8}) {
        SCOPED_TRACE(std::to_string(refusals) + " refusals");
        FakeTray fake;
        fake.refusals = refusals;
        TrayShell t(fake);
        ASSERT_TRUE(t.make_tray().ok()) << "a refused icon is no failure of the start";
        EXPECT_FALSE(t.shell->tray_shown()) << "closing must not hide the window into nothing";
        ASSERT_TRUE(pump_until([&] { return t.shell->tray_shown(); }))
            << "never tried again: " << ::testing::PrintToString(fake.calls);
        EXPECT_TRUE(fake.icon);
        EXPECT_EQ(fake.count("add failed"), refusals);
        EXPECT_EQ(fake.count("add ok"), 1);
        EXPECT_EQ(fake.count("version ok"), 1);
        // Placed once is placed: no more tries.
        const auto calls = fake.calls.size();
        pump_for(200ms);
        EXPECT_EQ(fake.calls.size(), calls) << ::testing::PrintToString(fake.calls);
    }
}

TEST(TrayIcon, AnAddThatTimedOutButPlacedTheIconIsUpdatedNotAddedTwice) {
    FakeTray fake;
    fake.lost_answers = 1;
    TrayShell t(fake);
    ASSERT_TRUE(t.make_tray().ok());
    EXPECT_FALSE(t.shell->tray_shown());
    ASSERT_TRUE(pump_until([&] { return t.shell->tray_shown(); }))
        << ::testing::PrintToString(fake.calls);
    EXPECT_EQ(fake.count("add failed (placed)"), 1);
    EXPECT_EQ(fake.count("modify ok"), 1);
    EXPECT_EQ(fake.count("add failed (there)"), 0) << ::testing::PrintToString(fake.calls);
}

TEST(TrayIcon, BalloonsWaitForTheIconAndOnlyTheLatestThreeAreShown) {
    FakeTray fake;
    fake.refusals = 5;
    TrayShell t(fake);
    ASSERT_TRUE(t.make_tray().ok());
    for (int i = 1; i <= 5; ++i) {
        t.shell->notify("Kelvora " + std::to_string(i), "নতুন অর্ডার #" + std::to_string(i));
    }
    ASSERT_TRUE(pump_until([&] { return fake.balloons.size() >= 3; }))
        << ::testing::PrintToString(fake.calls);
    pump_for(100ms);
    EXPECT_EQ(fake.balloons,
              (std::vector<std::wstring>{L"নতুন অর্ডার #3", L"নতুন অর্ডার #4", L"নতুন অর্ডার #5"}));
    // Each shown after the icon came, in the order they were sent.
    std::vector<std::string> after;
    bool placed = false;
    for (const auto& c : fake.calls) {
        if (c == "add ok") placed = true;
        if (c.rfind("balloon ", 0) == 0) after.push_back((placed ? "after " : "before ") + c);
    }
    EXPECT_EQ(after, (std::vector<std::string>{"after balloon Kelvora 3", "after balloon Kelvora 4",
                                               "after balloon Kelvora 5"}));
    // With the icon there, a balloon goes at once.
    t.shell->notify("Kelvora", "now");
    ASSERT_TRUE(pump_until([&] { return fake.balloons.size() == 4; }));
    EXPECT_EQ(fake.balloons.back(), L"now");
}

TEST(TrayIcon, GivesUpAfterItsTriesAndComesBackWithANewTaskbar) {
    FakeTray fake;
    fake.refusals = 1000;  // no notification area for as long as this lasts
    TrayShell t(fake, 4);
    ASSERT_TRUE(t.make_tray().ok());
    t.shell->notify("Kelvora", "kept");
    ASSERT_TRUE(pump_until([&] { return fake.count("add failed") >= 5; }))
        << ::testing::PrintToString(fake.calls);
    pump_for(300ms);
    EXPECT_EQ(fake.count("add failed"), 5) << "the first add and four tries, then no more";
    EXPECT_EQ(fake.count("modify failed"), 4) << "each try first asks whether it is there";
    EXPECT_FALSE(t.shell->tray_shown());
    EXPECT_TRUE(fake.balloons.empty());
    // Explorer starts at last and says so to every top-level window.
    fake.refusals = 0;
    SendMessageW(t.shell->message_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_TRUE(t.shell->tray_shown());
    ASSERT_TRUE(pump_until([&] { return !fake.balloons.empty(); }));
    EXPECT_EQ(fake.balloons, std::vector<std::wstring>{L"kept"});
}

TEST(TrayIcon, ANewTaskbarThatRefusesTheIconIsTriedAgainToo) {
    FakeTray fake;
    TrayShell t(fake);
    ASSERT_TRUE(t.make_tray().ok());
    ASSERT_TRUE(t.shell->tray_shown());
    // Explorer restarted: the old icon went with it, and the new one refuses the first adds.
    fake.icon = false;
    fake.refusals = 2;
    SendMessageW(t.shell->message_window(), RegisterWindowMessageW(L"TaskbarCreated"), 0, 0);
    EXPECT_FALSE(t.shell->tray_shown());
    ASSERT_TRUE(pump_until([&] { return t.shell->tray_shown(); }))
        << ::testing::PrintToString(fake.calls);
    EXPECT_EQ(fake.count("add ok"), 2);
}

TEST(TrayIcon, TheWayOutTakesAnUnconfirmedIconAwayAndStopsTrying) {
    FakeTray fake;
    fake.lost_answers = 1;
    TrayShell t(fake, 1000);
    ASSERT_TRUE(t.make_tray().ok());
    ASSERT_FALSE(t.shell->tray_shown());
    t.shell->exit(0);
    EXPECT_FALSE(fake.icon) << ::testing::PrintToString(fake.calls);
    const auto calls = fake.calls.size();
    pump_for(200ms);
    EXPECT_EQ(fake.calls.size(), calls) << ::testing::PrintToString(fake.calls);
}

// The overlay of the window's taskbar button, against a taskbar that records what it is given.
struct Overlay {
    HWND window;
    bool icon;
    std::wstring description;
    bool operator==(const Overlay&) const = default;
};

TEST(TaskbarBadge, KeptUntilTheButtonIsMadeAndSetAgainOnEachNewButton) {
    std::vector<Overlay> overlays;
    ShellOptions options;
    options.web_views = false;
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    options.config_dir = temp;
    options.data_dir = temp;
    options.calls.set_overlay = [&](HWND w, HICON icon, const wchar_t* text) {
        overlays.push_back({w, icon != nullptr, text ? text : L""});
        return S_OK;
    };
    WinShell shell(options);
    WindowSpec window;
    window.label = "main";
    window.title = "Kelvora";
    window.width = 400;
    window.height = 300;
    window.restore_state = false;
    ASSERT_TRUE(shell.create_window(window).ok());
    HWND hwnd = shell.find("main")->hwnd;
    const UINT button_created = RegisterWindowMessageW(L"TaskbarButtonCreated");

    // Three unread orders before the taskbar has made the button: nothing to set it on yet.
    ASSERT_TRUE(shell.set_badge("main", 3).ok());
    EXPECT_TRUE(overlays.empty());
    SendMessageW(hwnd, button_created, 0, 0);
    ASSERT_EQ(overlays.size(), 1u);
    EXPECT_EQ(overlays[0], (Overlay{hwnd, true, L"3"}));
    // A count with the button there goes at once.
    (void)shell.set_badge("main", 5);
    ASSERT_EQ(overlays.size(), 2u);
    EXPECT_EQ(overlays[1], (Overlay{hwnd, true, L"5"}));
    // Explorer restarted (or the window came back from the tray): a new button, the same count.
    SendMessageW(hwnd, button_created, 0, 0);
    ASSERT_EQ(overlays.size(), 3u);
    EXPECT_EQ(overlays[2], (Overlay{hwnd, true, L"5"}));
    // Read: the badge goes, and stays gone on the next button.
    (void)shell.set_badge("main", 0);
    SendMessageW(hwnd, button_created, 0, 0);
    ASSERT_EQ(overlays.size(), 5u);
    EXPECT_EQ(overlays[3], (Overlay{hwnd, false, L""}));
    EXPECT_EQ(overlays[4], (Overlay{hwnd, false, L""}));
}

// Two monitors side by side in Wine's one screen: the left half at 96 DPI, the right half at
// another. Windows gives a window the DPI of the monitor it mostly covers; the frame is drawn as
// Wine draws it (Wine has one DPI), so the client area measures as the stand-in says.
struct MixedScreens {
    UINT right_dpi;
    int seam = 640;
    UINT dpi_of(const RECT& r) const {
        const int on_left = std::max(0L, std::min<LONG>(r.right, seam) - r.left);
        const int on_right = std::max(0L, r.right - std::max<LONG>(r.left, seam));
        return on_right > on_left ? right_dpi : 96;
    }
    void stand_in(ShellOptions& options) const {
        options.calls.area_dpi = [this](const RECT& r) { return dpi_of(r); };
        options.calls.window_dpi = [this](HWND w) {
            RECT r{};
            GetWindowRect(w, &r);
            return dpi_of(r);
        };
        options.calls.frame_for_dpi = [](RECT* r, DWORD style, DWORD ex_style, UINT) {
            return AdjustWindowRectExForDpi(r, style, FALSE, ex_style, 96);
        };
    }
};

nlohmann::json saved_main(const fs::path& dir) {
    std::ifstream in(dir / ".window-state.json");
    std::stringstream text;
    text << in.rdbuf();
    auto doc = nlohmann::json::parse(text.str(), nullptr, false);
    return doc.is_object() && doc.contains("main") ? doc["main"] : nlohmann::json();
}

// A start: the window opened from the state file, then the way out, which saves it.
nlohmann::json one_start(const fs::path& dir, const MixedScreens& screens) {
    ShellOptions options;
    options.web_views = false;
    options.config_dir = dir;
    options.data_dir = dir;
    screens.stand_in(options);
    WinShell shell(options);
    WindowSpec window;
    window.label = "main";
    window.title = "Kelvora";
    window.width = 300;
    window.height = 200;
    if (!shell.create_window(window).ok()) return {};
    pump_for(50ms);
    shell.exit(0);
    return saved_main(dir);
}

TEST(WindowSize, TheSameAtEveryStartOnEitherOfTwoMonitorsOfDifferentDpi) {
    struct Case {
        const char* where;
        int x;
        UINT right_dpi;
    };
    const std::vector<Case> cases = {
        {"right, 150 %", 700, 144},      {"right, 125 %", 700, 120},
        {"right, 200 %", 660, 192},      {"left, beside 150 %", 40, 144},
        {"left, beside 200 %", 40, 192},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        wchar_t temp[MAX_PATH];
        GetTempPathW(MAX_PATH, temp);
        const fs::path dir =
            fs::path(temp) / ("kv-dpi-" + std::to_string(GetCurrentProcessId()) + "-" +
                              std::to_string(c.x) + "-" + std::to_string(c.right_dpi));
        fs::remove_all(dir);
        fs::create_directories(dir);
        {
            std::ofstream out(dir / ".window-state.json");
            out << nlohmann::json{{"main",
                                   {{"width", 320},
                                    {"height", 240},
                                    {"x", c.x},
                                    {"y", 60},
                                    {"maximized", false},
                                    {"visible", true},
                                    {"decorated", true},
                                    {"fullscreen", false}}}}
                       .dump();
        }
        const MixedScreens screens{c.right_dpi};
        for (int start = 1; start <= 2; ++start) {
            const nlohmann::json s = one_start(dir, screens);
            ASSERT_TRUE(s.is_object()) << "start " << start;
            EXPECT_EQ(s.value("width", 0), 320) << "start " << start;
            EXPECT_EQ(s.value("height", 0), 240) << "start " << start;
            EXPECT_EQ(s.value("x", -1), c.x) << "start " << start;
            EXPECT_EQ(s.value("y", -1), 60) << "start " << start;
        }
        fs::remove_all(dir);
    }
}

}  // namespace
}  // namespace kv::win
