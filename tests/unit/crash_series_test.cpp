// The crash series rule both shells follow: five quick recoveries a minute, then waits on the
// offline screen that double up to five minutes, starting short again after a quiet minute.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "shell/crash_series.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(CrashSeries, FiveRecoveriesAMinuteThenDoublingWaits) {
    CrashSeries series;
    const auto t0 = CrashSeries::Clock::time_point{} + 1000s;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(series.may_recover(t0 + std::chrono::seconds(i)));
    EXPECT_FALSE(series.may_recover(t0 + 5s));
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 7; ++i) waits.push_back(series.next_wait());
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15s, 30s, 60s, 120s, 240s, 300s, 300s}));
    // Still within the minute of the first recovery: no more.
    EXPECT_FALSE(series.may_recover(t0 + 59s));
    // The first recovery is over a minute old: one more is allowed, and the waits go on
    // doubling, since the minute was not quiet.
    EXPECT_TRUE(series.may_recover(t0 + 61s));
    EXPECT_FALSE(series.may_recover(t0 + 61s));
    EXPECT_EQ(series.next_wait(), 300s);
    // A quiet minute: recoveries and short waits again.
    EXPECT_TRUE(series.may_recover(t0 + 200s));
    for (int i = 1; i < 5; ++i)
        EXPECT_TRUE(series.may_recover(t0 + 200s + std::chrono::seconds(i)));
    EXPECT_FALSE(series.may_recover(t0 + 205s));
    EXPECT_EQ(series.next_wait(), 15s);
}

}  // namespace
}  // namespace kv
