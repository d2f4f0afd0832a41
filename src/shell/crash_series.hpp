// What a window does when its page keeps going down: start it again on its first page a few
// times a minute, then wait on the offline screen and try again later, each wait twice as long
// as the last. The same rule on every system; each backend only carries the decision out.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>

namespace kv {

class CrashSeries {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t recoveries_per_window = 5;
    static constexpr std::chrono::seconds window{60};
    static constexpr std::chrono::seconds first_wait{15};
    static constexpr std::chrono::seconds longest_wait{300};

    // The page went down at `now`: true when it may be started again at once (counted as one
    // recovery); false when this window has used up its recoveries for the minute.
    bool may_recover(Clock::time_point now) {
        while (!recoveries_.empty() && now - recoveries_.front() > window) recoveries_.pop_front();
        // A quiet minute: the waits start short again.
        if (recoveries_.empty()) wait_ = std::chrono::seconds(0);
        if (recoveries_.size() >= recoveries_per_window) return false;
        recoveries_.push_back(now);
        return true;
    }

    // Given up for now: how long to wait on the offline screen before the next try.
    std::chrono::seconds next_wait() {
        wait_ = wait_ == std::chrono::seconds(0) ? first_wait : std::min(wait_ * 2, longest_wait);
        return wait_;
    }

  private:
    std::deque<Clock::time_point> recoveries_;
    std::chrono::seconds wait_{0};
};

}  // namespace kv
