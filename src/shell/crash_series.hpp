// What a window does when its page keeps going down: start it again on its first page a few
// times a minute, then wait on the offline screen and try again later, each wait twice as long
// as the last. The same rule on every system; each backend only carries the decision out.
#pragma once

#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

namespace kv {

class CrashSeries {
  public:
    using Clock = std::chrono::steady_clock;

    static constexpr std::size_t recoveries_per_window = 5;
    static constexpr std::chrono::seconds window{60};
    static constexpr std::chrono::seconds first_wait{15};
    static constexpr std::chrono::seconds longest_wait{300};
    // How long the page has to stay up, from its last start, before a new failure counts as the
    // start of a new series (short waits again). Measured from when the page came back, never
    // from the failure: the waits themselves are quiet time, and a page that goes down as soon
    // as it is tried again must keep waiting longer, up to the longest wait. As long as the
    // longest wait: a page that kept working that long is well again.
    static constexpr std::chrono::seconds settled{300};

    // The page went down at `now`: true when it may be started again at once (counted as one
    // recovery); false when this window has used up its recoveries for the minute.
    bool may_recover(Clock::time_point now) {
        if (up_since_ && now - *up_since_ >= settled) {
            recoveries_.clear();
            wait_ = std::chrono::seconds(0);
        }
        while (!recoveries_.empty() && now - recoveries_.front() > window) recoveries_.pop_front();
        if (recoveries_.size() >= recoveries_per_window) return false;
        recoveries_.push_back(now);
        up_since_ = now;
        return true;
    }

    // Given up for now at `now`: how long to wait on the offline screen before the next try,
    // which is when the page is taken to be up again.
    std::chrono::seconds next_wait(Clock::time_point now) {
        wait_ = wait_ == std::chrono::seconds(0) ? first_wait : std::min(wait_ * 2, longest_wait);
        up_since_ = now + wait_;
        return wait_;
    }

  private:
    std::deque<Clock::time_point> recoveries_;
    std::chrono::seconds wait_{0};
    std::optional<Clock::time_point> up_since_;  // when the page was last (re)started
};

}  // namespace kv
