// Receipts from service pages on the recording shell: which pages may print at all, the two
// branches (no printer chosen, a chosen printer that prints or fails) with their log lines, print
// box and notifications in both languages, and requests that outlive a change of settings.
#include "printing/receipt.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "base/config.hpp"
#include "printing/print_cfg.hpp"
#include "shell/bridge.hpp"
#include "shell/lifecycle.hpp"
#include "shell/state.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

const std::string base(config::service_base);
const std::string bill = base + "/admin/orders/7/bill";
const std::string bill_page = std::string(config::service_host) + "/admin/orders/7/bill";
const std::string tip_bn =
    "পরামর্শ: রসিদ প্রিন্টার বেছে নিন (ট্রে আইকন → প্রিন্টার…), তাহলে বিল এই ঘর ছাড়াই প্রিন্ট হবে।";
const std::string tip_en =
    "Tip: choose a receipt printer (tray icon → Printers…) and bills will print without this box.";
const std::string failed_bn =
    "রসিদ প্রিন্টার সাড়া দেয়নি, তাই প্রিন্টের ঘর খুলেছে। প্রিন্টার চালু আছে কিনা দেখুন।";
const std::string failed_en =
    "The receipt printer did not answer, so the print box opened. Check that the printer is on.";

// An application on the recording shell with a main window, its settings and its print.log.
struct Desk {
    void open_main(const std::string& url) {
        WindowSpec desc;
        desc.label = "main";
        desc.url = url;
        ASSERT_TRUE(t.shell.create_window(desc).ok());
        t.shell.calls.clear();
    }
    void choose(std::optional<std::string> printer) {
        PrintCfg cfg;
        cfg.receipt = std::move(printer);
        ASSERT_TRUE(save_print_cfg(t.app, cfg).ok());
    }
    void english(bool on) {
        t.app.alerts->with([on](Alerts& a) { a.english = on; });
    }
    std::vector<std::string> log_messages() {
        std::ifstream in(t.dir / "state" / "logs" / "print.log");
        std::vector<std::string> out;
        std::string line;
        const std::string version = " v" + std::string(config::version) + " ";
        while (std::getline(in, line)) {
            auto at = line.find(version);
            out.push_back(at == std::string::npos ? line : line.substr(at + version.size()));
        }
        return out;
    }
    std::vector<std::string> bodies() {
        std::vector<std::string> out;
        for (auto& n : t.shell.notifications) {
            EXPECT_EQ(n.title, "Kelvora");
            out.push_back(n.body);
        }
        return out;
    }
    int print_boxes() {
        return static_cast<int>(
            std::count(t.shell.calls.begin(), t.shell.calls.end(), "open_print_box main"));
    }
    test::TestApp t;
};

class Receipt : public ::testing::Test, protected Desk {};

struct Branch {
    const char* what;
    std::optional<std::string> printer;
    bool english;
    Status outcome;  // of the silent print, when there is one
    std::vector<std::string> log;
    int print_boxes;
    std::vector<std::string> notes;
};

TEST_F(Receipt, EachBranchLogsShowsAndTells) {
    const std::vector<Branch> table = {
        {"no printer, Bengali",
         std::nullopt,
         false,
         {},
         {"receipt, no printer chosen: print box (" + bill_page + ")"},
         1,
         {tip_bn}},
        {"empty printer is no printer, English",
         "",
         true,
         {},
         {"receipt, no printer chosen: print box (" + bill_page + ")"},
         1,
         {tip_en}},
        {"printed", "Counter-1", false, {}, {"receipt → Counter-1 ok (" + bill_page + ")"}, 0, {}},
        {"printer unavailable, English",
         "Counter-1",
         true,
         err("print status 1"),
         {"receipt → Counter-1 FAILED print status 1 (" + bill_page + "); print box shown"},
         1,
         {failed_en}},
        {"platform error text, Bengali",
         "রসিদ_প্রিন্টার",
         false,
         err("Printer not found"),
         {"receipt → রসিদ_প্রিন্টার FAILED Printer not found (" + bill_page + "); print box shown"},
         1,
         {failed_bn}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        Desk d;
        d.open_main(bill);
        d.choose(c.printer);
        d.english(c.english);
        d.t.shell.print_outcome = c.outcome;

        receipt_request(d.t.app);
        d.t.shell.drain_ui();

        EXPECT_EQ(d.log_messages(), c.log);
        EXPECT_EQ(d.print_boxes(), c.print_boxes);
        EXPECT_EQ(d.bodies(), c.notes);
        if (c.printer && !c.printer->empty()) {
            ASSERT_EQ(d.t.shell.silent_prints.size(), 1u);
            EXPECT_EQ(d.t.shell.silent_prints[0], std::make_pair(std::string("main"), *c.printer));
        } else {
            EXPECT_TRUE(d.t.shell.silent_prints.empty());
        }
    }
}

struct Ignored {
    const char* what;
    std::string url;  // empty: no main window at all
    std::set<std::string> hop_hosts;
};

// Only a page of the service's own origin that the window may show prints; everything else leaves
// no trace at all: no print, no log line, no print box, no notification, no browser.
TEST_F(Receipt, PagesThatMayNotPrintAreIgnored) {
    const std::vector<Ignored> table = {
        {"no main window", "", {}},
        {"local page", std::string(config::local_origin) + "/index.html", {}},
        {"plain http", "http://" + std::string(config::service_host) + "/admin/orders/7/bill", {}},
        {"foreign site", "https://example.com/admin/orders/7/bill", {}},
        {"partner host never admitted", "https://partner.example/admin/bill", {}},
        // Shown in the window, but not the service's own origin: neither prints silently.
        {"admitted partner page",
         "https://partner.example/admin/bill?table=4",
         {"partner.example"}},
        {"sub-domain page",
         "https://shop." + std::string(config::service_base).substr(8) + "/admin/orders/7/bill",
         {}},
        {"service host on another port",
         "https://" + std::string(config::service_host) + ":1/admin/orders/7/bill",
         {}},
        {"about:blank", "about:blank", {}},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        Desk d;
        if (!c.url.empty()) d.open_main(c.url);
        d.t.app.nav->with([&](NavState& n) { n.hop_hosts = c.hop_hosts; });
        d.choose("Counter-1");

        receipt_request(d.t.app);
        d.t.shell.drain_ui();

        EXPECT_EQ(d.t.shell.calls, std::vector<std::string>{});
        EXPECT_TRUE(d.t.shell.notifications.empty());
        EXPECT_FALSE(std::filesystem::exists(d.t.dir / "state" / "logs" / "print.log"));
    }
}

TEST_F(Receipt, UnreadableSecondAddressLeavesEmptyDescription) {
    open_main(bill);
    choose(std::nullopt);
    t.shell.url_reads_left = 1;  // the first read vets the page, the second fails
    receipt_request(t.app);
    t.shell.drain_ui();
    EXPECT_EQ(log_messages(), std::vector<std::string>{"receipt, no printer chosen: print box ()"});
    EXPECT_EQ(print_boxes(), 1);
}

TEST_F(Receipt, UnreadableFirstAddressIsIgnored) {
    open_main(bill);
    choose("Counter-1");
    t.shell.url_reads_left = 0;
    receipt_request(t.app);
    t.shell.drain_ui();
    EXPECT_TRUE(t.shell.calls.empty());
    EXPECT_TRUE(log_messages().empty());
}

// Two requests in flight, each finishing after the settings and the language changed: each
// reports with what held when it arrived, in the order the printer answers.
TEST_F(Receipt, RequestsInFlightKeepTheirOwnContext) {
    open_main(bill);
    choose("First");
    english(true);
    t.shell.hold_prints = true;
    receipt_request(t.app);
    t.shell.drain_ui();

    choose("Second");
    english(false);
    t.shell.windows.at("main").url = base + "/admin/orders/8/bill";
    receipt_request(t.app);
    t.shell.drain_ui();
    ASSERT_EQ(t.shell.held_prints.size(), 2u);

    choose(std::nullopt);
    english(true);
    t.shell.held_prints[1](err("print status 2"));
    t.shell.held_prints[0](err("print status 1"));
    t.shell.drain_ui();

    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{
                  "receipt → Second FAILED print status 2 (" + std::string(config::service_host) +
                      "/admin/orders/8/bill); print box shown",
                  "receipt → First FAILED print status 1 (" + bill_page + "); print box shown"}));
    EXPECT_EQ(bodies(), (std::vector<std::string>{failed_bn, failed_en}));
    EXPECT_EQ(print_boxes(), 2);
    // A failure never touches the settings.
    EXPECT_FALSE(load_print_cfg(t.app).receipt.has_value());
}

// The whole road inside the application: the page's print turns into the sentinel navigation,
// which the main window's handler cancels and hands over; the bill page is printed once and stays.
TEST(ReceiptRoad, SentinelFromTheBillPagePrintsIt) {
    Desk d;
    Dispatcher dispatcher;
    install_handlers(d.t.app, dispatcher);
    ASSERT_TRUE(startup(d.t.app).ok());
    d.t.shell.windows.at("main").url = bill;
    d.choose("Counter-1");
    d.t.shell.calls.clear();

    EXPECT_FALSE(d.t.shell.handlers.navigation(
        "main", Navigation{"https://print.kelvora.invalid/?k=receipt", bill}));
    d.t.shell.drain_ui();

    EXPECT_EQ(d.t.shell.calls, std::vector<std::string>{"silent_print main Counter-1"});
    EXPECT_EQ(d.log_messages(),
              std::vector<std::string>{"receipt → Counter-1 ok (" + bill_page + ")"});
    EXPECT_EQ(d.t.shell.windows.at("main").url, bill);
}

// One silent print per document; after it, and for a document another frame brought the window
// to, only a user action prints. A new document starts afresh; a shell that cannot tell documents
// apart (0) has the page's address stand for its document.
TEST(ReceiptGate, OncePerDocumentThenOnlyByUser) {
    using V = ReceiptGateVerdict;
    struct Step {
        const char* what;
        ReceiptAsk ask;
        std::string address;
        V verdict;
    };
    const std::string other = base + "/admin/orders/8/bill";
    const std::vector<Step> steps = {
        {"first of a document", {false, 4, true}, bill, V::print},
        {"again, no click", {false, 4, true}, bill, V::printed_already},
        {"again, no click, once more", {false, 4, true}, bill, V::printed_already},
        {"a click", {true, 4, true}, bill, V::print},
        {"after the click, no click", {false, 4, true}, bill, V::printed_already},
        {"a reload is a new document", {false, 5, true}, bill, V::print},
        {"brought by a frame", {false, 6, false}, bill, V::not_opened_by_page},
        {"brought by a frame, again", {false, 6, false}, bill, V::not_opened_by_page},
        {"brought by a frame, a click", {true, 6, false}, bill, V::print},
        {"no document numbers: first", {false, 0, true}, bill, V::print},
        {"no document numbers: same page", {false, 0, true}, bill, V::printed_already},
        {"no document numbers: another page", {false, 0, true}, other, V::print},
        {"no document numbers: a click", {true, 0, true}, other, V::print},
    };
    ReceiptGate gate;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(pass_receipt_gate(gate, s.ask, s.address), s.verdict);
    }
}

// The road through the main window's handler, attacked as a looping page and a bouncing frame
// would: one receipt, one log line saying why the rest were not printed, a click still prints.
TEST(ReceiptRoad, StormsPrintOnceAndSayWhyOnce) {
    Desk d;
    Dispatcher dispatcher;
    install_handlers(d.t.app, dispatcher);
    ASSERT_TRUE(startup(d.t.app).ok());
    d.t.shell.windows.at("main").url = bill;
    d.choose("Counter-1");
    d.t.shell.calls.clear();
    auto ask = [&](bool by_user, std::uint64_t document, bool by_top) {
        Navigation n{"https://print.kelvora.invalid/?k=receipt", bill};
        n.by_user = by_user;
        n.document = document;
        n.document_by_top = by_top;
        EXPECT_FALSE(d.t.shell.handlers.navigation("main", n));
        d.t.shell.drain_ui();
    };
    for (int i = 0; i < 50; ++i) ask(false, 3, true);
    ask(true, 3, true);
    for (int i = 0; i < 20; ++i) ask(false, 9, false);
    ask(true, 9, false);

    EXPECT_EQ(d.t.shell.silent_prints.size(), 3u);
    const std::string ok = "receipt → Counter-1 ok (" + bill_page + ")";
    EXPECT_EQ(d.log_messages(),
              (std::vector<std::string>{
                  ok,
                  "receipt not printed silently: this page printed its receipt already; a click "
                  "on its Print button prints another (" +
                      bill_page + ")",
                  ok,
                  "receipt not printed silently: another frame, not the page itself, brought the "
                  "window here; a click on its Print button prints it (" +
                      bill_page + ")",
                  ok}));
    EXPECT_EQ(d.print_boxes(), 0);
    EXPECT_TRUE(d.t.shell.notifications.empty());
    // Every receipt keeps its page until laid out, and is bounded in paper.
    ASSERT_EQ(d.t.shell.print_options.size(), 3u);
    for (const auto& o : d.t.shell.print_options) {
        EXPECT_TRUE(o.holds_page);
        EXPECT_EQ(o.max_paper_mm, receipt_paper_limit_mm);
    }
}

// A bill whose page was left before it could be printed: told in the log and by a notification
// (the cashier must print it again), never through the print box, which would show another page.
TEST_F(Receipt, PageLeftBeforePrintingIsTold) {
    for (bool en : {false, true}) {
        SCOPED_TRACE(en ? "English" : "Bengali");
        Desk d;
        d.open_main(bill);
        d.choose("Counter-1");
        d.english(en);
        d.t.shell.print_outcome = err(std::string(print_page_left));
        receipt_request(d.t.app);
        d.t.shell.drain_ui();
        EXPECT_EQ(d.log_messages(),
                  std::vector<std::string>{"receipt → Counter-1 NOT PRINTED: the page moved on "
                                           "before it was printed (" +
                                           bill_page + ")"});
        EXPECT_EQ(d.print_boxes(), 0);
        EXPECT_EQ(d.bodies(),
                  std::vector<std::string>{
                      en ? "The bill was not printed: the page moved on before it could be "
                           "printed. Open the bill again and print it."
                         : "বিলটি প্রিন্ট হয়নি: প্রিন্ট হওয়ার আগেই পাতাটি বদলে গেছে। বিলটি "
                           "আবার খুলে প্রিন্ট করুন।"});
    }
}

TEST_F(Receipt, CutPrintSaysSo) {
    open_main(bill);
    choose("Counter-1");
    receipt_request(t.app);
    t.shell.drain_ui();
    ASSERT_EQ(t.shell.print_options.size(), 1u);
    ASSERT_TRUE(t.shell.print_options[0].pages_cut);
    t.shell.print_options[0].pages_cut(96, 5);
    EXPECT_EQ(log_messages(),
              (std::vector<std::string>{
                  "receipt → Counter-1 ok (" + bill_page + ")",
                  "receipt → Counter-1 cut to 5 of about 96 pages (" + bill_page + ")"}));
}

TEST(PageDescription, HostAndPathOnly) {
    EXPECT_EQ(page_description("https://shop.example:8443/admin/orders/1/bill?x=1#top"),
              "shop.example/admin/orders/1/bill");
    EXPECT_EQ(page_description("https://SHOP.example"), "shop.example/");
    EXPECT_EQ(page_description("not an address"), "");
    EXPECT_EQ(page_description("about:blank"), "");
}

}  // namespace
}  // namespace kv
