// What a window does when WebView2 reports that one of its processes failed. Kept apart from the
// shell so that the decision can be checked against stand-ins of the event (no WebView2 runtime
// runs under Wine).
#pragma once

#include <windows.h>

#include "WebView2.h"

#include <chrono>
#include <optional>

#include "shell/crash_series.hpp"

namespace kv::win {

// A page is started again only once it has stayed unresponsive this long: WebView2 reports a busy
// page every few seconds, and a slow counter PC must not lose the bill being typed.
inline constexpr std::chrono::seconds unresponsive_limit{30};
// Reports further apart than this belong to two separate busy spells.
inline constexpr std::chrono::seconds unresponsive_gap{15};

enum class PageAction {
    none,
    reload,    // the first page again, at once
    wait,      // the offline screen, and the first page again after `wait`
    recreate,  // the browser process is gone: the environment and every view anew
};

struct PageDecision {
    PageAction action = PageAction::none;
    std::chrono::seconds wait{0};
};

// Per window: its crash series and the busy spell it is in, if any.
struct PageRecovery {
    CrashSeries series;
    std::optional<CrashSeries::Clock::time_point> busy_since;
    std::optional<CrashSeries::Clock::time_point> busy_last;
};

PageDecision decide_process_failed(PageRecovery& r, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                   bool has_first_page, CrashSeries::Clock::time_point now);
// The same for an event: a kind that cannot be read is left alone.
PageDecision decide_process_failed(PageRecovery& r, ICoreWebView2ProcessFailedEventArgs* args,
                                   bool has_first_page, CrashSeries::Clock::time_point now);

// How long to wait before making a view again after its making failed (`attempts` failures in a
// row so far), from a new environment; zero: give up. A user-data folder held by a browser
// process started with other options ("invalid state": the previous version's, just after an
// update) comes free once that process ends, so that failure is tried again for a minute.
std::chrono::milliseconds view_retry_delay(HRESULT hr, int attempts);

}  // namespace kv::win
