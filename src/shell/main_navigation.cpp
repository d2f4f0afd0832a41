#include "shell/main_navigation.hpp"

#include <utility>

#include "printing/receipt.hpp"
#include "session/session.hpp"
#include "shell/app.hpp"
#include "shell/nav_policy.hpp"
#include "shell/startup_hooks.hpp"

namespace kv {

bool main_navigation(App& app, const std::string& url, const std::string& leaving) {
    // classify has released the NavState lock before any action takes the Alerts lock.
    NavVerdict verdict = classify(url, *app.nav, leaving);
    switch (verdict.kind) {
        case NavVerdict::Kind::allow:
            return true;
        case NavVerdict::Kind::external:
            // Nothing to tell the user if no browser answers: the window just stays.
            (void)app.shell.open_url(verdict.url);
            return false;
        case NavVerdict::Kind::local_login:
            sign_out(app, verdict.bye);
            return false;
        case NavVerdict::Kind::linked:
            hand_over(app, std::move(verdict.token));
            return false;
        case NavVerdict::Kind::print_receipt:
            receipt_request(app);
            return false;
        case NavVerdict::Kind::deny:
            return false;
    }
    return false;
}

bool main_navigation_allowed(App& app, const std::string& url, const std::string& leaving) {
    return preview_classify(url, *app.nav, leaving).kind == NavVerdict::Kind::allow;
}

}  // namespace kv
