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
#include "shell/state.hpp"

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
    if (outcome.error() == print_page_left) {
        // The print box would show whatever page the window moved on to: the cashier is told
        // to print the bill again instead.
        append_log(app, print_log,
                   "receipt → " + ctx.printer + " NOT PRINTED: " + std::string(print_page_left) +
                       " (" + ctx.page + ")");
        notify_receipt(app, receipt_page_left_text(ctx.english));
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

std::string receipt_page_left_text(bool english) {
    if (english) {
        return "The bill was not printed: the page moved on before it could be printed. Open the "
               "bill again and print it.";
    }
    return "বিলটি প্রিন্ট হয়নি: প্রিন্ট হওয়ার আগেই পাতাটি বদলে গেছে। বিলটি আবার খুলে প্রিন্ট "
           "করুন।";
}

ReceiptGateVerdict pass_receipt_gate(ReceiptGate& gate, const ReceiptAsk& ask,
                                     const std::string& address) {
    // A shell that cannot tell documents apart: the page's address stands for its document.
    const bool same = gate.document == ask.document && (ask.document != 0 || gate.page == address);
    if (!same) {
        gate.document = ask.document;
        gate.page = address;
        gate.printed = false;
    }
    if (ask.by_user) {
        gate.printed = true;
        return ReceiptGateVerdict::print;
    }
    // A frame of another site can send the window back to a bill again and again, no click
    // needed; the page that prints by itself on load would print each time.
    if (!ask.document_by_top) return ReceiptGateVerdict::not_opened_by_page;
    // A page that calls print() in a loop would use up a roll.
    if (gate.printed) return ReceiptGateVerdict::printed_already;
    gate.printed = true;
    return ReceiptGateVerdict::print;
}

std::string page_description(std::string_view address) {
    auto url = parse_web_url(address);
    if (!url || !url->host) return {};
    return *url->host + url->path;
}

void receipt_request(App& app, const ReceiptAsk& ask) {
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

    // One line says why a request was not printed, once for a page and a reason until it
    // prints again: a loop asking many times a second, or a frame bringing the page back again
    // and again, must not fill the log either. Nothing was lost that the cashier asked for (a
    // click on Print always prints), so nobody is disturbed.
    auto [gate, tell] = app.nav->with([&](NavState& st) {
        ReceiptGate& g = st.receipts;
        const ReceiptGateVerdict v = pass_receipt_gate(g, ask, *address);
        if (v == ReceiptGateVerdict::print) {
            g.told_page.clear();
            g.told_why = -1;
            return std::pair{v, false};
        }
        const bool first = g.told_page != *address || g.told_why != int(v);
        g.told_page = *address;
        g.told_why = int(v);
        return std::pair{v, first};
    });
    if (gate != ReceiptGateVerdict::print) {
        if (!tell) return;
        const std::string why = gate == ReceiptGateVerdict::printed_already
                                    ? "this page printed its receipt already; a click on its "
                                      "Print button prints another"
                                    : "another frame, not the page itself, brought the window "
                                      "here; a click on its Print button prints it";
        append_log(
            app, print_log,
            "receipt not printed silently: " + why + " (" + page_description(*address) + ")");
        return;
    }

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
    SilentPrintOptions options;
    // In a browser print() returns once the page is printed; a page that goes on to another
    // address right after it must not lose its bill.
    options.holds_page = true;
    options.max_paper_mm = receipt_paper_limit_mm;
    options.pages_cut = [&app, ctx](int pages, int printed) {
        append_log(app, print_log,
                   "receipt → " + ctx.printer + " cut to " + std::to_string(printed) +
                       " of about " + std::to_string(pages) + " pages (" + ctx.page + ")");
    };
    app.shell.silent_print(
        main_label, std::move(printer),
        [&app, ctx = std::move(ctx)](PrintOutcome outcome) { receipt_done(app, ctx, outcome); },
        std::move(options));
}

}  // namespace kv
