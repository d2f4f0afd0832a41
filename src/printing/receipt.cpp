#include "printing/receipt.hpp"

#include <optional>
#include <string>
#include <utility>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "base/web_url.hpp"
#include "printing/log.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "shell/nav_policy.hpp"

namespace kv {

namespace {

// What a request needs when its print reports, taken when it arrives: the settings or the
// language may change while a slow printer thinks it over.
struct ReceiptContext {
    std::string printer;
    bool english = false;
    std::string page;
};

void notify_receipt(App& app, std::string body) {
    notify(app, std::string(config::product_name), std::move(body));
}

void receipt_done(App& app, const ReceiptContext& ctx, const PrintOutcome& outcome) {
    if (outcome) {
        append_log(app, print_log, "receipt → " + ctx.printer + " ok (" + ctx.page + ")");
        return;
    }
    append_log(app, print_log,
               "receipt → " + ctx.printer + " FAILED " + outcome.error() + " (" + ctx.page +
                   "); print box shown");
    app.shell.open_print_box(main_label);
    notify_receipt(app, receipt_failure_text(ctx.english));
}

}  // namespace

std::string receipt_tip_text(bool english) {
    if (english) {
        return "Tip: choose a receipt printer (tray icon → Printers…) and bills will print without "
               "this box.";
    }
    return "পরামর্শ: রসিদ প্রিন্টার বেছে নিন (ট্রে আইকন → প্রিন্টার…), তাহলে বিল এই ঘর ছাড়াই "
           "প্রিন্ট হবে।";
}

std::string receipt_failure_text(bool english) {
    if (english) {
        return "The receipt printer did not answer, so the print box opened. Check that the "
               "printer is on.";
    }
    return "রসিদ প্রিন্টার সাড়া দেয়নি, তাই প্রিন্টের ঘর খুলেছে। প্রিন্টার চালু আছে কিনা দেখুন।";
}

std::string page_description(std::string_view address) {
    auto url = parse_web_url(address);
    if (!url || !url->host) return {};
    return *url->host + url->path;
}

void receipt_request(App& app) {
    if (!app.shell.window_info(main_label).exists) return;
    std::optional<std::string> address = app.shell.current_url(main_label);
    if (!address) return;
    // The sentinel can be reached from any page the window shows, so the page itself is vetted
    // as if the window were going there now: only a page the window may show, and only over
    // https, is ever printed.
    const NavVerdict verdict = classify(*address, *app.nav, *address);
    if (verdict.kind != NavVerdict::Kind::allow) return;
    auto url = parse_web_url(*address);
    if (!url || url->scheme != "https") return;
    // A sub-domain's or a partner's page may be shown in the window, but prints nothing silently.
    if (!is_service_origin(*address)) return;

    ReceiptContext ctx;
    ctx.english = app.alerts->with([](const Alerts& a) { return a.english; });

    if (!app.shell.window_info(main_label).exists) return;
    if (auto again = app.shell.current_url(main_label)) ctx.page = page_description(*again);

    PrintCfg cfg = load_print_cfg(app);
    if (!cfg.receipt || cfg.receipt->empty()) {
        append_log(app, print_log, "receipt, no printer chosen: print box (" + ctx.page + ")");
        app.shell.open_print_box(main_label);
        notify_receipt(app, receipt_tip_text(ctx.english));
        return;
    }
    ctx.printer = *cfg.receipt;
    std::string printer = ctx.printer;
    app.shell.silent_print(
        main_label, std::move(printer),
        [&app, ctx = std::move(ctx)](PrintOutcome outcome) { receipt_done(app, ctx, outcome); });
}

}  // namespace kv
