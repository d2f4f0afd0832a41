// What a window does when WebView2 reports a failed process, fed stand-ins of the report: a busy
// page is left alone until it has been stuck for a long while, a crashed page comes back a few
// times a minute and then waits on the offline screen with doubling waits, and a browser process
// that exited brings the whole web engine back.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "platform/win/webview2.recovery.hpp"
#include "webview2_double.hpp"

namespace kv::win {
namespace {

using namespace std::chrono_literals;
using test::FakeProcessFailed;
using Clock = CrashSeries::Clock;

constexpr auto exited = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED;
constexpr auto unresponsive = COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE;
constexpr auto browser_gone = COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED;

PageDecision report(PageRecovery& r, COREWEBVIEW2_PROCESS_FAILED_KIND kind, Clock::time_point at,
                    bool first_page = true) {
    FakeProcessFailed args(kind);
    return decide_process_failed(r, &args, first_page, at);
}

TEST(PageRecovery, ABusyPageIsLeftAloneUntilItHasBeenStuckForHalfAMinute) {
    PageRecovery r;
    const auto t0 = Clock::now();
    // Reported every 5 s while the page is busy: nothing happens for the first 25 s.
    for (int s = 0; s < 30; s += 5) {
        EXPECT_EQ(report(r, unresponsive, t0 + std::chrono::seconds(s)).action, PageAction::none)
            << s;
    }
    // Still stuck at 30 s: as a crash, the first page again.
    EXPECT_EQ(report(r, unresponsive, t0 + 30s).action, PageAction::reload);
    // The next report starts a new spell.
    EXPECT_EQ(report(r, unresponsive, t0 + 35s).action, PageAction::none);
}

TEST(PageRecovery, SeparateBusySpellsNeverAddUp) {
    PageRecovery r;
    const auto t0 = Clock::now();
    // Busy for 20 s, fine for a minute, busy for 20 s again: never 30 s at a stretch.
    std::vector<int> at = {0, 5, 10, 15, 20, 80, 85, 90, 95, 100};
    for (int s : at) {
        EXPECT_EQ(report(r, unresponsive, t0 + std::chrono::seconds(s)).action, PageAction::none)
            << s;
    }
    // A crash in between ends a spell too.
    PageRecovery c;
    EXPECT_EQ(report(c, unresponsive, t0).action, PageAction::none);
    EXPECT_EQ(report(c, unresponsive, t0 + 10s).action, PageAction::none);
    EXPECT_EQ(report(c, exited, t0 + 12s).action, PageAction::reload);
    EXPECT_EQ(report(c, unresponsive, t0 + 14s).action, PageAction::none);
    EXPECT_EQ(report(c, unresponsive, t0 + 35s).action, PageAction::none);
}

TEST(PageRecovery, FiveQuickCrashesThenTheOfflineScreenWithDoublingWaits) {
    PageRecovery r;
    const auto t0 = Clock::now();
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(report(r, exited, t0 + std::chrono::seconds(i)).action, PageAction::reload) << i;
    }
    std::vector<std::chrono::seconds> waits;
    for (int i = 5; i < 11; ++i) {
        const PageDecision d = report(r, exited, t0 + std::chrono::seconds(i));
        EXPECT_EQ(d.action, PageAction::wait) << i;
        waits.push_back(d.wait);
    }
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 30s, 60s, 120s, 240s, 300s}));
    // A minute later the page comes back at once again, but the waits go on from the longest:
    // it never stayed up in between.
    EXPECT_EQ(report(r, exited, t0 + 200s).action, PageAction::reload);
    for (int i = 1; i < 5; ++i) report(r, exited, t0 + 200s + std::chrono::seconds(i));
    const PageDecision again = report(r, exited, t0 + 206s);
    EXPECT_EQ(again.action, PageAction::wait);
    EXPECT_EQ(again.wait, 300s);
    // Tried again when that wait is over, it stays up five minutes: the next series starts short.
    const auto back = t0 + 206s + again.wait;
    EXPECT_EQ(report(r, exited, back + 300s).action, PageAction::reload);
    for (int i = 1; i < 5; ++i) report(r, exited, back + 300s + std::chrono::seconds(i));
    const PageDecision fresh = report(r, exited, back + 306s);
    EXPECT_EQ(fresh.action, PageAction::wait);
    EXPECT_EQ(fresh.wait, 15s);
}

TEST(PageRecovery, ABrowserProcessThatExitedBringsTheEngineBack) {
    PageRecovery r;
    const auto t0 = Clock::now();
    EXPECT_EQ(report(r, browser_gone, t0).action, PageAction::recreate);
    // However often: each time the engine is gone for good.
    EXPECT_EQ(report(r, browser_gone, t0 + 1s).action, PageAction::recreate);
    EXPECT_EQ(report(r, browser_gone, t0 + 1s, false).action, PageAction::recreate);
}

TEST(PageRecovery, HelpersFramesAndUnreadableReportsLeaveThePage) {
    PageRecovery r;
    const auto t0 = Clock::now();
    for (auto kind : {COREWEBVIEW2_PROCESS_FAILED_KIND_FRAME_RENDER_PROCESS_EXITED,
                      COREWEBVIEW2_PROCESS_FAILED_KIND_UTILITY_PROCESS_EXITED,
                      COREWEBVIEW2_PROCESS_FAILED_KIND_GPU_PROCESS_EXITED}) {
        EXPECT_EQ(report(r, kind, t0).action, PageAction::none);
    }
    FakeProcessFailed unreadable(browser_gone);
    unreadable.unreadable = true;
    EXPECT_EQ(decide_process_failed(r, &unreadable, true, t0).action, PageAction::none);
    // A window with no first page has nothing to go back to.
    EXPECT_EQ(report(r, exited, t0, false).action, PageAction::none);
}

TEST(ViewRetry, AFailedViewIsMadeAgainAndAHeldFolderIsWaitedFor) {
    const HRESULT held = HRESULT_FROM_WIN32(ERROR_INVALID_STATE);
    // The previous version's browser process still holds the folder: every 2 s for a minute.
    for (int attempt = 1; attempt <= 30; ++attempt) {
        EXPECT_EQ(view_retry_delay(held, attempt), 2000ms) << attempt;
    }
    EXPECT_EQ(view_retry_delay(held, 31), 0ms);
    // Anything else: a few quick tries, each a little later.
    for (HRESULT hr : {E_FAIL, E_ABORT, HRESULT_FROM_WIN32(ERROR_FILE_NOT_FOUND)}) {
        EXPECT_EQ(view_retry_delay(hr, 1), 500ms);
        EXPECT_EQ(view_retry_delay(hr, 5), 2500ms);
        EXPECT_EQ(view_retry_delay(hr, 6), 0ms);
    }
}

}  // namespace
}  // namespace kv::win
