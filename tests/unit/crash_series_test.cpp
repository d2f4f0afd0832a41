// The crash series rule both shells follow: five quick recoveries a minute, then waits on the
// offline screen that double up to five minutes, starting short again only once the page stayed
// up five minutes from its last start.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "shell/crash_series.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using Clock = CrashSeries::Clock;
// Later than any run lasts (and far from the clock's own limits).
constexpr std::chrono::seconds never{100'000'000};

TEST(CrashSeries, FiveRecoveriesAMinuteThenDoublingWaits) {
    CrashSeries series;
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(series.may_recover(t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(series.may_recover(t0 + 5s));
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(series.next_wait(t0 + 5s));
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 30s, 60s, 120s, 240s, 300s, 300s}));
    // Still within the minute of the first recovery: no more.
    EXPECT_FALSE(series.may_recover(t0 + 59s));
    // The first recovery is over a minute old: one more is allowed, and the waits go on
    // doubling, since the page never stayed up.
    EXPECT_TRUE(series.may_recover(t0 + 61s));
    EXPECT_FALSE(series.may_recover(t0 + 61s));
    EXPECT_EQ(series.next_wait(t0 + 61s), 300s);
}

// A page driven through the rule the way a shell drives it: it goes down `up` after each start;
// a recovery starts it again at once, a wait starts it again when the wait is over. Optionally
// it stays up `long_up` once, after `long_after` seconds of the run.
struct PageRun {
    std::vector<std::chrono::seconds> waits;  // in order
    std::chrono::seconds longest{0};
    std::chrono::seconds after_long{0};  // the first wait after the long stay up
};

PageRun drive(std::chrono::seconds up, std::chrono::seconds length,
              std::chrono::seconds long_after = never, std::chrono::seconds long_up = 0s) {
    CrashSeries series;
    const auto t0 = Clock::time_point{} + 1000s;
    auto started = t0;
    bool long_done = false;
    bool long_seen = false;
    PageRun run;
    while (started - t0 < length) {
        auto stays = up;
        if (!long_done && started - t0 >= long_after) {
            stays = long_up;
            long_done = true;
        }
        const auto down = started + stays;
        if (series.may_recover(down)) {
            started = down;
            continue;
        }
        const auto wait = series.next_wait(down);
        run.waits.push_back(wait);
        run.longest = std::max(run.longest, wait);
        if (long_done && !long_seen) {
            run.after_long = wait;
            long_seen = true;
        }
        started = down + wait;
    }
    return run;
}

TEST(CrashSeries, WaitsGrowUntilThePageStaysUp) {
    struct Case {
        std::string name;
        std::chrono::seconds up;
        std::chrono::seconds length;
        std::chrono::seconds long_after;
        std::chrono::seconds long_up;
        std::chrono::seconds longest;     // the longest wait seen
        std::chrono::seconds last;        // the last wait
        std::chrono::seconds after_long;  // the first wait after the long stay up, if any
    };
    const std::vector<Case> cases = {
        // Goes down at once each time: the waits reach five minutes and stay there.
        {"down 2 s after each start, half an hour", 2s, 1800s, never, 0s, 300s, 300s, 0s},
        // Each wait is quiet, and longer than a minute once it has doubled a few times: the
        // quiet time on the offline screen must not count as the page staying up.
        {"down 10 s after each start, an hour", 10s, 3600s, never, 0s, 300s, 300s, 0s},
        // Up four minutes once, in the middle: not long enough, the waits go on from where
        // they were.
        {"up 4 min once in the middle", 2s, 2400s, 1200s, 240s, 300s, 300s, 300s},
        // Up ten minutes once: well again, and the next series starts with short waits, which
        // then grow again.
        {"up 10 min once, then down again", 2s, 3600s, 1200s, 600s, 300s, 300s, 15s},
    };
    for (const auto& c : cases) {
        const PageRun run = drive(c.up, c.length, c.long_after, c.long_up);
        ASSERT_FALSE(run.waits.empty()) << c.name;
        EXPECT_EQ(run.longest, c.longest) << c.name;
        EXPECT_EQ(run.waits.back(), c.last) << c.name;
        EXPECT_EQ(run.after_long, c.after_long) << c.name;
        EXPECT_EQ(run.waits.front(), 15s) << c.name;
    }
}

TEST(CrashSeries, AQuietMinuteAfterAWaitIsNoFreshStart) {
    // The page goes down again a minute after the last try was due (or after Try again on the
    // offline screen): that was no stretch of a working page, the series goes on.
    CrashSeries series;
    const auto t0 = Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(series.may_recover(t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(series.may_recover(t0 + 5s));
    EXPECT_EQ(series.next_wait(t0 + 5s), 15s);
    EXPECT_FALSE(series.may_recover(t0 + 10s));
    EXPECT_EQ(series.next_wait(t0 + 10s), 30s);
    // Recoveries again (the minute of the last ones is over), but no short waits.
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(series.may_recover(t0 + 100s + std::chrono::seconds(i))) << i;
    }
    EXPECT_FALSE(series.may_recover(t0 + 105s));
    EXPECT_EQ(series.next_wait(t0 + 105s), 60s);
}

}  // namespace
}  // namespace kv
