// The ticket hand-off on the recording shell: the test plays the ticket page, answering the
// scripts run in the ticket window through the real command table.
#include "kot/ticket.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <future>
#include <regex>
#include <thread>

#include "base/config.hpp"
#include "printing/print_cfg.hpp"
#include "shell/app.hpp"
#include "shell/bridge.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

std::string nonce_in(const std::string& script) {
    std::smatch m;
    static const std::regex re(R"re(var nonce="([^"]*)")re");
    return std::regex_search(script, m, re) ? m[1].str() : "";
}

Task<void> print_into(App& app, Json job, std::shared_ptr<std::promise<Status>> p) {
    Status r = co_await print_ticket(app, std::move(job), std::string("Kitchen1"));
    p->set_value(std::move(r));
}

class TicketTest : public ::testing::Test {
  public:
    void SetUp() override { register_commands(dispatcher_); }
    void TearDown() override { t_.runtime.stop(); }

    // A page call as the shell hands it over, settled by the dispatcher.
    std::string page_call(const std::string& window, const std::string& command, const Json& args) {
        std::string outcome = "unsettled";
        dispatcher_.dispatch(
            t_.app, BridgeCall{window, command, args.dump()},
            [&](Result<std::string> r) { outcome = r ? *r : "error: " + r.error(); });
        return outcome;
    }

    // Runs print_ticket while serving the UI thread (where scripts run and pages answer).
    Status print(Json job, std::string printer) {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        t_.runtime.spawn([](App& app, Json job, std::string printer,
                            std::shared_ptr<std::promise<Status>> p) -> Task<void> {
            p->set_value(co_await print_ticket(app, std::move(job), std::move(printer)));
        }(t_.app, std::move(job), std::move(printer), done));
        EXPECT_TRUE(t_.shell.run_ui_until(
            [&] { return result.wait_for(0s) == std::future_status::ready; }, 20000));
        return result.get();
    }

    void raw(const std::string& printer) {
        PrintCfg cfg;
        cfg.raw = {printer};
        ASSERT_TRUE(save_print_cfg(t_.app, cfg).ok());
    }

  protected:
    test::TestApp t_;
    Dispatcher dispatcher_;
};

TEST(TicketParts, NonceShape) {
    const std::regex shape("kot-([0-9]+)-([1-9a-f][0-9a-f]{0,15}|0)");
    std::uint64_t last = 0;
    for (int i = 0; i < 200; ++i) {
        const std::string n = make_nonce();
        std::smatch m;
        ASSERT_TRUE(std::regex_match(n, m, shape)) << n;
        EXPECT_LE(n.size(), 41u);
        const auto counter = std::stoull(m[1]);
        if (i > 0) EXPECT_EQ(counter, last + 1);
        last = counter;
    }
    const std::string a = make_nonce(), b = make_nonce();
    EXPECT_NE(a.substr(a.rfind('-')), b.substr(b.rfind('-')));
}

TEST(TicketParts, DotWidthTable) {
    const std::vector<std::pair<std::string, int>> cases = {
        {R"({"paper": 58})", 384},
        {R"({"paper": 58.0})", 576},
        {R"({"paper": "58"})", 576},
        {R"({"paper": 80})", 576},
        {R"({})", 576},
        {R"({"paper": -58})", 576},
        {R"([58])", 576},
    };
    for (const auto& [job, dots] : cases) EXPECT_EQ(dot_width(Json::parse(job)), dots) << job;
}

// The page's answers are heard only from the ticket window, with a short nonce and 1 … 8 MiB of
// bytes; anything else leaves the slots as they were. Bad argument types fail in the bridge.
TEST_F(TicketTest, PageAnswersTable) {
    const std::string n64(64, 'n');
    struct Case {
        std::string name, window, command;
        Json args;
        std::string settles;  // what the page's promise sees
        bool taken;
    };
    const std::vector<Case> cases = {
        {"ready", "ticket", "ticket_ready", {{"nonce", "kot-1-a"}}, "null", true},
        {"ready, 64-byte nonce", "ticket", "ticket_ready", {{"nonce", n64}}, "null", true},
        {"ready, 65-byte nonce", "ticket", "ticket_ready", {{"nonce", n64 + "x"}}, "null", false},
        {"ready from main", "main", "ticket_ready", {{"nonce", "kot-1-a"}}, "null", false},
        {"ready from printer", "printer", "ticket_ready", {{"nonce", "kot-1-a"}}, "null", false},
        {"ready, nonce a number",
         "ticket",
         "ticket_ready",
         {{"nonce", 7}},
         "error: ticket_ready: argument `nonce` must be a string",
         false},
        {"raster",
         "ticket",
         "ticket_raster",
         {{"nonce", "kot-1-a"}, {"data", {27, 64}}},
         "null",
         true},
        {"raster, empty",
         "ticket",
         "ticket_raster",
         {{"nonce", "kot-1-a"}, {"data", Json::array()}},
         "null",
         false},
        {"raster from main",
         "main",
         "ticket_raster",
         {{"nonce", "kot-1-a"}, {"data", {1}}},
         "null",
         false},
        {"raster, 65-byte nonce",
         "ticket",
         "ticket_raster",
         {{"nonce", n64 + "x"}, {"data", {1}}},
         "null",
         false},
        {"raster, 256",
         "ticket",
         "ticket_raster",
         {{"nonce", "kot-1-a"}, {"data", {256}}},
         "error: ticket_raster: argument `data` must be an array of byte values",
         false},
        {"raster, text",
         "ticket",
         "ticket_raster",
         {{"nonce", "kot-1-a"}, {"data", "AAA"}},
         "error: ticket_raster: argument `data` must be an array of byte values",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        t_.app.kot->with([](Kot& k) {
            k.ready_nonce = "before";
            k.raster.reset();
        });
        EXPECT_EQ(page_call(c.window, c.command, c.args), c.settles);
        const Kot k = t_.app.kot->snapshot();
        if (c.command == "ticket_ready") {
            EXPECT_EQ(k.ready_nonce != "before", c.taken);
            if (c.taken) EXPECT_EQ(k.ready_nonce, c.args["nonce"]);
        } else {
            EXPECT_EQ(k.raster.has_value(), c.taken);
            if (c.taken) EXPECT_EQ(k.raster->second, (std::vector<std::uint8_t>{27, 64}));
        }
    }
    // The size limits themselves, without 8 MiB of JSON through the dispatcher.
    Json at_limit = Json::array();
    at_limit.get_ref<Json::array_t&>().assign(raster_max_bytes, Json(0));
    ticket_raster(t_.app, "ticket", "big", at_limit);
    EXPECT_EQ(t_.app.kot->with([](Kot& k) { return k.raster ? k.raster->second.size() : 0; }),
              raster_max_bytes);
    at_limit.push_back(0);
    ticket_raster(t_.app, "ticket", "bigger", at_limit);
    EXPECT_EQ(t_.app.kot->with([](Kot& k) { return k.raster->first; }), "big");
}

// The raw path: layout confirmed, picture asked for at the job's dot width, the bytes spooled and
// followed on the queue; the window is made once and kept, never shown.
TEST_F(TicketTest, RawPathSpoolsThePagePicture) {
    raw("Kitchen1");
    std::vector<std::string> dots_asked;
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        const std::string nonce = nonce_in(script);
        if (script.find("kvTicket") != std::string::npos) {
            page_call(label, "ticket_ready", {{"nonce", nonce}});
        } else {
            std::smatch m;
            std::regex_search(script, m, std::regex(R"(kvRaster\((\d+)\))"));
            dots_asked.push_back(m[1]);
            page_call(label, "ticket_raster", {{"nonce", nonce}, {"data", {27, 64, 1, 2}}});
        }
    };
    EXPECT_TRUE(print(Json{{"paper", 58}, {"no", 1}}, "Kitchen1").ok());
    EXPECT_TRUE(print(Json{{"paper", "58"}, {"no", 2}}, "Kitchen1").ok());
    EXPECT_EQ(dots_asked, (std::vector<std::string>{"384", "576"}));
    auto& printers = t_.shell.recording_printers;
    ASSERT_EQ(printers.jobs.size(), 2u);
    EXPECT_EQ(printers.jobs[0].second, (std::vector<std::uint8_t>{27, 64, 1, 2}));
    EXPECT_EQ(printers.printed_limits[0].waiting, std::chrono::milliseconds(30000));
    EXPECT_EQ(printers.printed_limits[0].sending, std::chrono::milliseconds(120000));
    EXPECT_EQ(t_.shell.windows.size(), 1u);
    const auto& w = t_.shell.windows.at("ticket");
    EXPECT_EQ(w.url, std::string(config::local_origin) + "/ticket.html");
    EXPECT_TRUE(w.desc.offscreen);
    EXPECT_FALSE(w.visible);
    EXPECT_EQ(w.desc.width, 340);
    EXPECT_EQ(w.desc.height, 640);
    EXPECT_EQ(w.title, "Kelvora KOT");
    EXPECT_EQ(std::count(t_.shell.calls.begin(), t_.shell.calls.end(),
                         "create ticket " + std::string(config::local_origin) + "/ticket.html"),
              1);
    EXPECT_TRUE(t_.shell.silent_prints.empty());

    // A queue that would hold the ticket fails with its reason; the page is not asked again.
    printers.ready_outcome = err("printer is stopped (Paused)");
    EXPECT_EQ(print(Json{{"no", 3}}, "Kitchen1").error(), "printer is stopped (Paused)");
    printers.ready_outcome = {};
    printers.printed_outcome = err("printer did not print the ticket (offline)");
    EXPECT_EQ(print(Json{{"no", 4}}, "Kitchen1").error(),
              "printer did not print the ticket (offline)");
}

// The web-view path: a printer not marked raw (names are matched byte for byte) is printed
// silently from the ticket window, after the queue was found ready.
TEST_F(TicketTest, WebViewPathPrintsTheTicketWindow) {
    raw("kitchen1");
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        if (script.find("kvTicket") != std::string::npos)
            page_call(label, "ticket_ready", {{"nonce", nonce_in(script)}});
    };
    const auto asked = Clock::now();
    EXPECT_TRUE(print(Json{{"no", 1}}, "Kitchen1").ok());
    ASSERT_EQ(t_.shell.silent_prints.size(), 1u);
    EXPECT_EQ(t_.shell.silent_prints[0],
              (std::pair<std::string, std::string>{"ticket", "Kitchen1"}));
    // A print given up on must never start: it may start only well inside the wait for it.
    ASSERT_TRUE(t_.shell.print_options[0].start_by.has_value());
    EXPECT_LE(*t_.shell.print_options[0].start_by, asked + ticket_start_time + 1s);
    EXPECT_LT(ticket_start_time * 3, ticket_print_time);
    t_.shell.print_outcome = err("Printer not found");
    EXPECT_EQ(print(Json{{"no", 2}}, "Kitchen1").error(), "Printer not found");
    t_.shell.recording_printers.ready_outcome = err("printer is stopped (Paused)");
    EXPECT_EQ(print(Json{{"no", 3}}, "Kitchen1").error(), "printer is stopped (Paused)");
    EXPECT_EQ(t_.shell.silent_prints.size(), 2u);
    EXPECT_TRUE(t_.shell.recording_printers.jobs.empty());
}

// A page that answers from the wrong window, with a stale nonce, or not at all: the layout is
// tried 30 times, then "ticket page did not load"; a picture that never comes in time gives
// "could not make the ticket picture".
TEST_F(TicketTest, UnconfirmedLayoutAndMissingPicture) {
    raw("Kitchen1");
    std::string previous = "kot-0-0";
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        page_call("main", "ticket_ready", {{"nonce", nonce_in(script)}});
        page_call(label, "ticket_ready", {{"nonce", previous}});
    };
    EXPECT_EQ(print(Json{{"no", 1}}, "Kitchen1").error(), "ticket page did not load");
    EXPECT_EQ(t_.shell.scripts.size(), 30u);
    // The window that could not lay the ticket out is gone, and the next ticket makes it anew.
    EXPECT_EQ(t_.shell.calls.back(), "close ticket");
    EXPECT_FALSE(t_.shell.windows.contains("ticket"));

    t_.shell.scripts.clear();
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        if (script.find("kvTicket") != std::string::npos) {
            page_call(label, "ticket_ready", {{"nonce", nonce_in(script)}});
        } else {
            page_call(label, "ticket_raster", {{"nonce", previous}, {"data", {1}}});
            page_call(label, "ticket_raster",
                      {{"nonce", nonce_in(script)}, {"data", Json::array()}});
        }
    };
    EXPECT_EQ(print(Json{{"no", 2}}, "Kitchen1").error(), "could not make the ticket picture");
    EXPECT_EQ(t_.shell.scripts.size(), 2u);
    EXPECT_TRUE(t_.shell.recording_printers.jobs.empty());
    const std::string create =
        "create ticket " + std::string(config::local_origin) + "/ticket.html";
    EXPECT_EQ(std::count(t_.shell.calls.begin(), t_.shell.calls.end(), create), 2);

    // The page's own reason for having no picture is the ticket's reason; a reason for another
    // nonce is not.
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        if (script.find("kvTicket") != std::string::npos) {
            page_call(label, "ticket_ready", {{"nonce", nonce_in(script)}});
        } else {
            page_call(label, "ticket_raster",
                      {{"nonce", previous}, {"data", Json::array()}, {"error", "blank ticket"}});
            page_call(label, "ticket_raster",
                      {{"nonce", nonce_in(script)},
                       {"data", Json::array()},
                       {"error", "ticket too long: 9000 dot rows,\nat most 8000"}});
        }
    };
    EXPECT_EQ(print(Json{{"no", 3}}, "Kitchen1").error(),
              "could not make the ticket picture (ticket too long: 9000 dot rows, at most 8000)");
    // Bytes with a reason are a picture all the same; a reason too long is cut.
    ticket_raster(t_.app, "ticket", "n1", Json::array({27}), std::string("ignored"));
    EXPECT_TRUE(t_.app.kot->with([](Kot& k) { return k.raster.has_value(); }));
    ticket_raster(t_.app, "ticket", "n2", Json::array(), std::string(500, 'x'));
    EXPECT_EQ(t_.app.kot->with([](Kot& k) { return k.raster_refused->second.size(); }),
              page_reason_max_chars);
    EXPECT_TRUE(t_.shell.recording_printers.jobs.empty());
}

// Tickets waiting for the window take turns in the order they asked: with the window busy, A
// asks, then B, then C; A's scripts all run first, then B's, then C's, each with its own nonce.
TEST_F(TicketTest, WaitingTicketsTakeTurnsInArrivalOrder) {
    raw("Kitchen1");
    t_.shell.on_script = [&](const std::string& label, const std::string& script) {
        const std::string nonce = nonce_in(script);
        if (script.find("kvTicket") != std::string::npos) {
            page_call(label, "ticket_ready", {{"nonce", nonce}});
        } else {
            page_call(label, "ticket_raster",
                      {{"nonce", nonce}, {"data", {std::stoi(nonce.substr(4)) % 256}}});
        }
    };
    ASSERT_TRUE(t_.app.ticket_lock.try_lock());  // the window is busy
    std::vector<std::shared_ptr<std::promise<Status>>> done;
    for (const char* no : {"A", "B", "C"}) {
        done.push_back(std::make_shared<std::promise<Status>>());
        t_.runtime.spawn(print_into(t_.app, Json{{"no", no}}, done.back()));
        // The next one asks only once this one waits.
        for (int i = 0; i < 2000 && t_.app.ticket_lock.waiters() < done.size(); ++i) {
            std::this_thread::sleep_for(1ms);
        }
        ASSERT_EQ(t_.app.ticket_lock.waiters(), done.size());
    }
    t_.app.ticket_lock.unlock();
    std::vector<std::future<Status>> results;
    for (auto& d : done) results.push_back(d->get_future());
    ASSERT_TRUE(t_.shell.run_ui_until(
        [&] {
            return std::all_of(results.begin(), results.end(),
                               [](auto& f) { return f.wait_for(0s) == std::future_status::ready; });
        },
        20000));
    for (auto& f : results) EXPECT_TRUE(f.get().ok());
    const auto& s = t_.shell.scripts;
    ASSERT_EQ(s.size(), 6u);
    const std::vector<std::string> order = {"A", "A", "B", "B", "C", "C"};
    for (std::size_t i = 0; i < s.size(); i += 2) {
        SCOPED_TRACE(i);
        EXPECT_NE(s[i].second.find("\"no\":\"" + order[i] + "\""), std::string::npos)
            << s[i].second;
        EXPECT_EQ(nonce_in(s[i].second), nonce_in(s[i + 1].second));
    }
    EXPECT_NE(nonce_in(s[0].second), nonce_in(s[2].second));
    EXPECT_NE(nonce_in(s[2].second), nonce_in(s[4].second));
    const auto& jobs = t_.shell.recording_printers.jobs;
    ASSERT_EQ(jobs.size(), 3u);
    EXPECT_NE(jobs[0].second, jobs[1].second);
}

// A ticket whose job is at the spooler and never finishes there (a printer that takes the
// connection and reads nothing) holds the ticket window only for its own layout: the next ticket,
// for another printer, goes through the window and out meanwhile. Both ways the first ticket may
// print: its raw bytes sent, or its page made and handed to the spooler.
TEST_F(TicketTest, TicketStuckAtTheSpoolerFreesTheWindow) {
    struct Case {
        std::string name;
        bool stuck_raw;
    };
    for (const Case& c : std::vector<Case>{{"raw bytes", true}, {"the web view's page", false}}) {
        SCOPED_TRACE(c.name);
        PrintCfg cfg;
        cfg.raw = {"Grill1"};
        if (c.stuck_raw) cfg.raw.insert("Bar58");
        ASSERT_TRUE(save_print_cfg(t_.app, cfg).ok());
        t_.shell.on_script = [&](const std::string& label, const std::string& script) {
            const std::string nonce = nonce_in(script);
            if (script.find("kvTicket") != std::string::npos) {
                page_call(label, "ticket_ready", {{"nonce", nonce}});
            } else {
                page_call(label, "ticket_raster", {{"nonce", nonce}, {"data", {27, 64}}});
            }
        };
        t_.shell.hold_prints = !c.stuck_raw;
        t_.shell.start_held_prints = true;
        t_.shell.held_prints.clear();
        t_.shell.recording_printers.jobs.clear();
        std::atomic<bool> at_spooler{false};
        std::atomic<bool> let_go{false};
        // Heard on the thread that sends the job; the raw one waits there as a spooler that
        // never takes the bytes keeps its sender.
        SpoolJobStarted stuck = [&, raw = c.stuck_raw](const SpoolJob&) {
            at_spooler = true;
            while (raw && !let_go) std::this_thread::sleep_for(1ms);
        };
        auto start = [&](std::string printer, SpoolJobStarted started) {
            auto done = std::make_shared<std::promise<Status>>();
            auto result = done->get_future();
            t_.runtime.spawn([](App& app, std::string printer, SpoolJobStarted started,
                                std::shared_ptr<std::promise<Status>> p) -> Task<void> {
                Json job = Json::object();
                job["no"] = printer;
                p->set_value(co_await print_ticket(app, std::move(job), printer, nullptr,
                                                   std::move(started)));
            }(t_.app, std::move(printer), std::move(started), done));
            return result;
        };
        auto ready = [](std::future<Status>& f) {
            return f.wait_for(0s) == std::future_status::ready;
        };
        std::future<Status> bar = start("Bar58", stuck);
        ASSERT_TRUE(t_.shell.run_ui_until([&] { return at_spooler.load(); }, 20000));
        std::future<Status> grill = start("Grill1", {});
        const bool grill_out = t_.shell.run_ui_until([&] { return ready(grill); }, 15000);
        EXPECT_TRUE(grill_out) << "the next ticket waited for the stuck one's spooler";
        EXPECT_FALSE(ready(bar));

        let_go = true;
        if (!c.stuck_raw) {
            ASSERT_TRUE(t_.shell.run_ui_until([&] { return !t_.shell.held_prints.empty(); }));
            for (auto& held : t_.shell.held_prints) held(Status{});
        }
        ASSERT_TRUE(t_.shell.run_ui_until([&] { return ready(bar) && ready(grill); }, 20000));
        EXPECT_TRUE(bar.get().ok());
        EXPECT_TRUE(grill.get().ok());
        const auto& jobs = t_.shell.recording_printers.jobs;
        ASSERT_FALSE(jobs.empty());
        EXPECT_EQ(jobs.front().first, "Grill1");
    }
}

// The scripts carry the job as JSON and reach the page only through its two functions.
TEST(TicketParts, ScriptsQuoteTheJob) {
    const Json job = {{"name", "</script><b>\"x\""}, {"bad", std::string("\xff")}};
    const std::string s = layout_script(job, "kot-1-f");
    const std::string quoted =
        R"(var job={"name":"</script><b>\"x\"","bad":")" + std::string("\xef\xbf\xbd") + "\"}";
    EXPECT_NE(s.find(quoted), std::string::npos) << s;
    EXPECT_NE(s.find(R"(var nonce="kot-1-f")"), std::string::npos);
    EXPECT_NE(s.find("window.kvTicket(job)===true"), std::string::npos);
    EXPECT_NE(picture_script(384, "kot-1-f").find("window.kvRaster(384)"), std::string::npos);
}

}  // namespace
}  // namespace kv
