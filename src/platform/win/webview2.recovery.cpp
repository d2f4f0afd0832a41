/*
 * Turns WebView2's reports of a failed process into one action for a window's page, and spaces out
 * new attempts after making a view failed. The kind-based overload keeps the window's busy spell
 * in PageRecovery. Unresponsive reports closer together than unresponsive_gap extend one spell,
 * and only a spell lasting unresponsive_limit counts as a crash. A render-process exit or such a
 * spell then goes to the window's CrashSeries, which either allows a reload now or names a wait.
 * The event overload only reads the kind and hands it on.
 */
#include "platform/win/webview2.recovery.hpp"

namespace kv::win {

namespace {

// A crash the series still allows reloads the first page at once; when may_recover refuses, the
// offline screen shows for the wait next_wait gives for the same moment.
PageDecision after_crash(PageRecovery& r, CrashSeries::Clock::time_point now) {
    if (r.series.may_recover(now)) return {PageAction::reload, {}};
    return {PageAction::wait, r.series.next_wait(now)};
}

}  // namespace

PageDecision decide_process_failed(PageRecovery& r, COREWEBVIEW2_PROCESS_FAILED_KIND kind,
                                   bool has_first_page, CrashSeries::Clock::time_point now) {
    switch (kind) {
        case COREWEBVIEW2_PROCESS_FAILED_KIND_BROWSER_PROCESS_EXITED:
            // Every view of the environment is closed for good.
            return {PageAction::recreate, {}};
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_EXITED:
            // A crashed renderer ends any busy spell, so a later unresponsive report starts a
            // fresh one.
            r.busy_since.reset();
            r.busy_last.reset();
            // Without a first page there is nothing to reload, and the crash is not passed to the
            // series.
            if (!has_first_page) return {};
            return after_crash(r, now);
        case COREWEBVIEW2_PROCESS_FAILED_KIND_RENDER_PROCESS_UNRESPONSIVE: {
            // Reports at 0, 10, 20 and 30 s make one spell that began at 0 s, and the fourth
            // reaches the 30 s limit. A report 16 s after the last one starts a new spell from
            // that moment.
            if (!r.busy_last || now - *r.busy_last > unresponsive_gap) r.busy_since = now;
            r.busy_last = now;
            // Under 30 s into the spell nothing happens. Without a first page the spell keeps
            // running but never becomes a crash.
            if (now - *r.busy_since < unresponsive_limit || !has_first_page) return {};
            // Stuck for good: as a crash. A new spell starts with the next report.
            r.busy_since.reset();
            r.busy_last.reset();
            return after_crash(r, now);
        }
        default:
            // A frame's or a helper's process: the page itself goes on.
            return {};
    }
}

PageDecision decide_process_failed(PageRecovery& r, ICoreWebView2ProcessFailedEventArgs* args,
                                   bool has_first_page, CrashSeries::Clock::time_point now) {
    COREWEBVIEW2_PROCESS_FAILED_KIND kind{};
    if (!args || FAILED(args->get_ProcessFailedKind(&kind))) return {};
    return decide_process_failed(r, kind, has_first_page, now);
}

std::chrono::milliseconds view_retry_delay(HRESULT hr, int attempts) {
    using std::chrono::milliseconds;
    // "Invalid state" is tried again every 2 s for 30 attempts, about a minute; the 31st failure
    // in a row gives up.
    if (hr == HRESULT_FROM_WIN32(ERROR_INVALID_STATE)) {
        return attempts <= 30 ? milliseconds(2000) : milliseconds(0);
    }
    // Any other failure waits 500 ms times the attempts (500 ms after the first, 2500 ms after the
    // fifth), then gives up.
    return attempts <= 5 ? milliseconds(500) * attempts : milliseconds(0);
}

}  // namespace kv::win
