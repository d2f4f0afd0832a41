#include "shell/main_navigation.hpp"

#include <algorithm>
#include <utility>

#include "base/web_url.hpp"
#include "printing/receipt.hpp"
#include "session/session.hpp"
#include "shell/app.hpp"
#include "shell/nav_policy.hpp"
#include "shell/startup_hooks.hpp"

namespace kv {

namespace {

constexpr double open_burst = 3;
constexpr double opens_per_second = 1;

}  // namespace

bool spend_open(OpenBudget& budget, std::chrono::steady_clock::time_point now) {
    if (budget.at) {
        const std::chrono::duration<double> since = now - *budget.at;
        if (since.count() > 0) {
            budget.tokens = std::min(open_burst, budget.tokens + since.count() * opens_per_second);
        }
    } else {
        budget.tokens = open_burst;
    }
    budget.at = now;
    if (budget.tokens < 1) return false;
    budget.tokens -= 1;
    return true;
}

bool acts_at_once(std::string_view url) {
    auto u = parse_web_url(url);
    return u && u->host == print_sentinel_host;
}

bool main_navigation(App& app, const Navigation& nav) {
    // classify has released the NavState lock before any action takes the Alerts lock.
    NavVerdict verdict = classify(nav.url, *app.nav, nav.leaving, nav.by_top);
    switch (verdict.kind) {
        case NavVerdict::Kind::allow:
            return true;
        case NavVerdict::Kind::external: {
            // Only the top document's own navigation opens anything outside: a frame that sends
            // the window somewhere again and again (no click needed, a sandbox that allows top
            // navigation included) would otherwise launch the browser as often as the budget
            // lets it. Such a navigation reaches nothing outside, as it reaches nothing inside.
            if (!nav.by_top) return false;
            // A page that asks again and again (a storm of sentinel navigations, links clicked
            // by script) must not launch the browser again and again: the rest is dropped.
            const bool may = app.nav->with([](NavState& st) {
                return spend_open(st.opens, std::chrono::steady_clock::now());
            });
            // Nothing to tell the user if no browser answers: the window just stays.
            if (may) (void)app.shell.open_url(verdict.url);
            return false;
        }
        case NavVerdict::Kind::local_login:
            sign_out(app, verdict.bye);
            return false;
        case NavVerdict::Kind::linked:
            hand_over(app, std::move(verdict.token), app.service);
            return false;
        case NavVerdict::Kind::print_receipt:
            receipt_request(app, ReceiptAsk{nav.by_user, nav.document, nav.document_by_top});
            return false;
        case NavVerdict::Kind::deny:
            return false;
    }
    return false;
}

FrameCheck main_navigation_check(App& app, const Navigation& nav) {
    const NavVerdict v = preview_classify(nav.url, *app.nav, nav.leaving, nav.by_top);
    if (v.kind == NavVerdict::Kind::allow) return FrameCheck::allowed;
    // Refused only because the top document did not start it: an address that acts on the
    // session or the window. No frame needs to load it, and refusing it at once in every frame
    // keeps the page and its requests as they are should it be the main frame's.
    if (!nav.by_top && v.kind == NavVerdict::Kind::deny &&
        preview_classify(nav.url, *app.nav, nav.leaving, true).kind != NavVerdict::Kind::deny) {
        return FrameCheck::refused;
    }
    return FrameCheck::main_refused;
}

}  // namespace kv
