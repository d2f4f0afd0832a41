// The Printers window's commands against the stand-in service over real HTTPS, with a printer
// list the test sets and a ticket printer that records what it was asked to print.
#include "printing/printer_window.hpp"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "base/config.hpp"
#include "printing/print_cfg.hpp"
#include "standin/standin.hpp"
#include "support/standin_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::Fault;

// Exercises the Printers window's commands (listing printers, choosing the receipt printer,
// marking direct-thermal printers, mapping stations, test prints and opening the window) against a
// local HTTPS test service that serves the station list. The fixture signs in with a token the
// service accepts and gives the recording shell three installed printers. It also fixes the
// kitchen environment's clock and local time, and swaps its print function for one that records
// each job. Each command is a Task that run() spawns on the app runtime while it serves the UI
// thread, because the window check and the silent print are posted there. After each call the
// tests read back the saved configuration and the print log to see what changed and what was
// logged.
constexpr const char* token = "PRINTERStokenaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
// The service path whose requests the tests count and whose answers they fault.
constexpr const char* stations_path = "/desktop/api/stations";

// One call to env_.print, kept in call order: the job JSON and the printer it was sent to.
struct Printed {
    Json job;
    std::string printer;
};

class PrinterWindowTest : public ::testing::Test {
  public:
    void SetUp() override {
        // config::standin_ca_file is empty outside a test build, and the test is then skipped
        // rather than failed.
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        // Registers the token with the service, so sign_in(token) below gives requests it accepts.
        service_->with_shop([](standin::Shop& shop) { shop.tokens.emplace_back(token, 0); });
        sign_in(token);
        // These are the installed printers every command checks names against; the "receipt" and
        // "kitchen1" cases show the match is case-sensitive.
        shell().recording_printers.printers = {"Bar58", "Kitchen1", "Receipt"};

        env_.service = test::standin_target(*service_);
        // Short connect and stall limits keep a broken service from holding a case for long.
        env_.service.connect_timeout = 2s;
        env_.service.stall_time = 2s;
        env_.now = [] { return Clock::now(); };
        // A fixed local time makes the sample ticket's "time" field predictable.
        env_.local_time = [] { return std::string("09:05"); };
        // Records each job instead of printing it and answers with print_outcome_, which a test
        // may set to an error. The mutex guards printed_ because this can run away from the test
        // thread.
        env_.print = [this](App&, Json job, std::string printer, SpoolJobStarted) -> Task<Status> {
            std::lock_guard lock(print_mutex_);
            printed_.push_back({job, printer});
            co_return print_outcome_;
        };
    }
    // Stops the runtime before app_ and the other members are destroyed, so no task outlives what
    // it uses.
    void TearDown() override { app_.runtime.stop(); }

    test::RecordingShell& shell() { return app_.shell; }
    App& app() { return app_.app; }

    void sign_in(std::optional<std::string> t) {
        // An empty optional signs out; otherwise the token given is what the station fetches send.
        app().alerts->with([&](Alerts& a) { a.link_token = std::move(t); });
    }
    void save(const PrintCfg& cfg) { ASSERT_TRUE(save_print_cfg(app(), cfg).ok()); }
    PrintCfg saved() { return load_print_cfg(app()); }
    std::string log_text() {
        // print.log does not exist until the first line is written, and an empty string is
        // returned then.
        const auto file = app_.dir / "state" / "logs" / "print.log";
        return std::filesystem::exists(file) ? test::read_file(file) : std::string();
    }
    // The log lines without their time and version.
    std::vector<std::string> log_lines() {
        std::vector<std::string> lines;
        std::istringstream in(log_text());
        for (std::string line; std::getline(in, line);) {
            // Skips two space-separated fields: for "T V rest" the first space is at 1, the next
            // at 3, and substr(4) gives "rest". With fewer than two spaces, at is npos and at + 1
            // wraps to 0, so the whole line is kept.
            const auto at = line.find(' ', line.find(' ') + 1);
            lines.push_back(line.substr(at + 1));
        }
        return lines;
    }

    // Runs a command to its end, playing the UI thread meanwhile (the window check and the
    // silent print happen there).
    template <class T>
    T run(Task<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        // The coroutine lambda captures nothing and takes the task and promise as parameters.
        // Parameters are stored in the coroutine frame, so they stay valid after the temporary
        // lambda object is gone.
        app_.runtime.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
            p->set_value(co_await std::move(t));
        }(std::move(task), promise));
        // Serves queued UI work until the command's future is ready, with a limit of 20000.
        EXPECT_TRUE(shell().run_ui_until(
            [&] { return future.wait_for(0ms) == std::future_status::ready; }, 20000));
        return future.get();
    }
    Json list() {
        // On an error the test is marked failed and a null Json is returned instead.
        Result<Json> answer = run(list_printers(app(), env_));
        EXPECT_TRUE(answer.ok()) << (answer ? "" : answer.error());
        return answer ? *answer : Json();
    }
    // Replaces the list the service answers; because list_printers fetches on every call, the next
    // call sees it.
    void set_service_stations(std::vector<Json> stations) {
        service_->with_shop([&](standin::Shop& shop) { shop.stations = std::move(stations); });
    }

    test::TestApp app_;
    std::unique_ptr<standin::Service> service_;
    KitchenEnv env_;
    std::mutex print_mutex_;
    std::vector<Printed> printed_;
    // A default Status counts as success, and that is what the recording print answers unless a
    // test sets an error.
    Status print_outcome_;
};

TEST_F(PrinterWindowTest, ListPrintersAnswersEveryKeyInOrder) {
    PrintCfg cfg;
    // An empty receipt name is answered as "chosen":"" rather than null.
    cfg.receipt = "";
    cfg.shop = 1001;
    // Station 2 maps to a printer that is not installed, and the answer still reports it as
    // "Gone".
    cfg.stations = {{"1", "Kitchen1"}, {"2", "Gone"}};
    cfg.raw = {"Kitchen1", "Bar58"};
    save(cfg);
    // A fetch with a new sign-in forgets the outcomes: the kitchen's own fetch comes first.
    list();
    // Station 2's last outcome is set only after the first list, because that fetch, with a new
    // sign-in, forgets earlier outcomes.
    app().kot->with([](Kot& k) { k.station_status[2] = StationStatus{"09:05", false}; });

    // Names, kinds and paper come from the service's list, and the printer comes from the saved
    // map by id. A station with no recorded outcome answers last null and last_ok true.
    EXPECT_EQ(
        list().dump(),
        R"({"printers":["Bar58","Kitchen1","Receipt"],"chosen":"","raw":["Bar58","Kitchen1"],)"
        R"("windows":true,"signed_in":true,"stations":[)"
        R"({"id":1,"name":"Grill","kind":"kitchen","paper":80,"copies":1,"printer":"Kitchen1",)"
        R"("last":null,"last_ok":true},)"
        R"({"id":2,"name":"Bar","kind":"bar","paper":58,"copies":1,"printer":"Gone",)"
        R"("last":"09:05","last_ok":false}],"stations_error":null})");
}

TEST_F(PrinterWindowTest, ListPrintersReadsAFreshStationListEveryTime) {
    list();
    set_service_stations({Json{{"id", 9}, {"name", "Tandoor"}}});
    const Json answer = list();
    ASSERT_EQ(answer["stations"].size(), 1u);
    EXPECT_EQ(answer["stations"][0]["name"], "Tandoor");
    // Two lists made two requests: nothing from the first fetch was reused.
    EXPECT_EQ(service_->received(stations_path).size(), 2u);
}

TEST_F(PrinterWindowTest, ListPrintersWithoutStations) {
    struct Case {
        const char* name;
        std::function<void(PrinterWindowTest&)> arrange;
        bool signed_in;
        Json error;
    };
    // A sign-out and a refused token both answer signed_in false with no error. Service failures
    // keep signed_in true and put their message in stations_error.
    const std::vector<Case> cases = {
        {"signed out", [](PrinterWindowTest& t) { t.sign_in(std::nullopt); }, false, nullptr},
        {"token refused", [](PrinterWindowTest& t) { t.sign_in("REVOKEDtoken"); }, false, nullptr},
        {"server error",
         [](PrinterWindowTest& t) { t.service_->set_fault(stations_path, Fault{}); }, true,
         "status 500"},
        {"not json",
         [](PrinterWindowTest& t) {
             t.service_->set_fault(stations_path, Fault{Fault::Mode::garbage});
         },
         true, "the station list is not JSON"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts signed in with no faults, so one case's fault or sign-out does not
        // carry into the next.
        sign_in(token);
        service_->clear_faults();
        c.arrange(*this);
        const Json answer = list();
        EXPECT_EQ(answer["signed_in"], c.signed_in);
        EXPECT_EQ(answer["stations"], Json::array());
        EXPECT_EQ(answer["stations_error"], c.error);
        // The installed printers are listed even when the stations cannot be.
        EXPECT_EQ(answer["printers"].size(), 3u);
    }
}

// Calls printers_answer directly with a fetched list for shop 1001, with no service. Per the
// table, a missing kind becomes "", paper other than 58 or 80 becomes 80, zero copies become 1 and
// 9 is capped at 3. The saved printer is used only when the saved shop equals 1001, so shop 7 or 0
// gives null.
TEST(PrintersAnswer, StationRules) {
    struct Case {
        const char* name;
        Station station;
        std::uint64_t saved_shop;
        Json kind, paper, copies, printer;
    };
    auto st = [](std::optional<std::string> kind, std::optional<std::uint64_t> paper,
                 std::optional<std::uint64_t> copies) {
        return Station{5, "Fry", std::move(kind), paper, copies};
    };
    const std::vector<Case> cases = {
        {"nothing given", st(std::nullopt, std::nullopt, std::nullopt), 1001, "", 80, 1, "P"},
        {"58 mm, two copies", st("fry", 58, 2), 1001, "fry", 58, 2, "P"},
        {"odd paper, no copies", st("", 57, 0), 1001, "", 80, 1, "P"},
        {"too many copies", st(std::nullopt, 80, 9), 1001, "", 80, 3, "P"},
        {"saved under another shop", st(std::nullopt, 80, 1), 7, "", 80, 1, nullptr},
        {"never saved", st(std::nullopt, 80, 1), 0, "", 80, 1, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCfg cfg;
        cfg.shop = c.saved_shop;
        cfg.stations = {{"5", "P"}};
        // The fetched list has one station, for shop 1001, which each case's saved shop is
        // compared with.
        const StationsOutcome fetched = std::optional<StationList>(StationList{1001, {c.station}});
        const Json answer = printers_answer({"P"}, cfg, fetched, {});
        ASSERT_EQ(answer["stations"].size(), 1u);
        const Json& row = answer["stations"][0];
        EXPECT_EQ(row["kind"], c.kind);
        EXPECT_EQ(row["paper"], c.paper);
        EXPECT_EQ(row["copies"], c.copies);
        EXPECT_EQ(row["printer"], c.printer);
        // A PrintCfg whose receipt was never set answers chosen null, unlike the empty string in
        // the first test.
        EXPECT_EQ(answer["chosen"], nullptr);
    }
}

TEST_F(PrinterWindowTest, SetPrinter) {
    struct Case {
        std::optional<std::string> name;
        const char* error;  // null: succeeds
        std::optional<std::string> receipt;
        const char* line;
    };
    // A name must match an installed printer exactly, so "receipt" fails. A null or empty name
    // clears the choice, which is logged as "(always ask)". A rejected name keeps "Old" and logs
    // nothing.
    const std::vector<Case> cases = {
        {"Receipt", nullptr, "Receipt", "receipt printer set: Receipt"},
        {"receipt", "unknown printer", "Old", nullptr},
        {"Missing", "unknown printer", "Old", nullptr},
        {std::nullopt, nullptr, std::nullopt, "receipt printer set: (always ask)"},
        {"", nullptr, std::nullopt, "receipt printer set: (always ask)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name.value_or("null"));
        // Each case saves the same starting config, so cases do not depend on one another.
        PrintCfg before;
        before.receipt = "Old";
        before.raw = {"Bar58"};
        save(before);
        const auto lines = log_lines().size();
        const Status s = run(set_printer(app(), c.name));
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            EXPECT_EQ(log_lines().size(), lines);
        } else {
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(log_lines().back(), c.line);
        }
        EXPECT_EQ(saved().receipt, c.receipt);
        // set_printer never touches the direct-thermal set.
        EXPECT_EQ(saved().raw, std::set<std::string>{"Bar58"});
    }
}

TEST_F(PrinterWindowTest, SetRaw) {
    struct Case {
        const char* name;
        bool on;
        const char* error;
        std::set<std::string> raw;
        const char* line;
    };
    // Marking an already marked printer leaves the set as it is but still logs. Unmarking skips
    // the installed check, as the Unplugged case shows, while marking does not.
    const std::vector<Case> cases = {
        {"Kitchen1",
         true,
         nullptr,
         {"Bar58", "Kitchen1"},
         "direct thermal (ESC/POS) on for Kitchen1"},
        {"Bar58", true, nullptr, {"Bar58"}, "direct thermal (ESC/POS) on for Bar58"},
        {"Bar58", false, nullptr, {}, "direct thermal (ESC/POS) off for Bar58"},
        {"kitchen1", true, "unknown printer", {"Bar58"}, nullptr},
        // A printer that has gone can still lose its mark.
        {"Unplugged", false, nullptr, {"Bar58"}, "direct thermal (ESC/POS) off for Unplugged"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.on ? " on" : " off"));
        PrintCfg before;
        before.receipt = "Receipt";
        before.raw = {"Bar58"};
        // Unplugged must be marked beforehand so that turning it off removes it and leaves only
        // Bar58.
        if (std::string(c.name) == "Unplugged") before.raw.insert("Unplugged");
        save(before);
        const auto lines = log_lines().size();
        const Status s = run(set_raw(app(), c.name, c.on));
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            EXPECT_EQ(log_lines().size(), lines);
        } else {
            ASSERT_TRUE(s.ok()) << s.error();
            EXPECT_EQ(log_lines().back(), c.line);
        }
        EXPECT_EQ(saved().raw, c.raw);
        EXPECT_EQ(saved().receipt, "Receipt");
    }
}

TEST_F(PrinterWindowTest, SetStations) {
    struct Case {
        const char* name;
        Json map;
        const char* error;
        std::map<std::string, std::string> stations;  // after the call
        const char* line;
    };
    // Station 77 is not in the service's list; the successful cases show it dropped, since a new
    // map replaces the old rather than merging with it.
    const std::map<std::string, std::string> before_map = {{"1", "Old"}, {"77", "Old"}};
    // Only keys equal as text to a fetched station id are kept, so "99" and "01" are dropped
    // without their printer being checked. Null or empty values are dropped. Any other value that
    // is not an installed printer name, a number included, rejects the whole map. The log lists
    // the kept entries in key order.
    const std::vector<Case> cases = {
        {"both stations",
         Json{{"2", "Bar58"}, {"1", "Kitchen1"}},
         nullptr,
         {{"1", "Kitchen1"}, {"2", "Bar58"}},
         "station printers set: 1→Kitchen1, 2→Bar58"},
        {"null and empty dropped",
         Json{{"1", nullptr}, {"2", ""}},
         nullptr,
         {},
         "station printers set: (none)"},
        {"unknown station dropped unchecked",
         Json{{"1", "Kitchen1"}, {"99", "Nowhere"}, {"01", "X"}},
         nullptr,
         {{"1", "Kitchen1"}},
         "station printers set: 1→Kitchen1"},
        {"empty map", Json::object(), nullptr, {}, "station printers set: (none)"},
        {"printer not installed", Json{{"1", "Kitchen1"}, {"2", "Gone"}}, "unknown printer",
         before_map, nullptr},
        {"printer differs in case", Json{{"1", "KITCHEN1"}}, "unknown printer", before_map,
         nullptr},
        {"printer is not text", Json{{"1", 5}}, "unknown printer", before_map, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PrintCfg before;
        before.receipt = "Receipt";
        before.shop = 7;
        before.stations = before_map;
        before.raw = {"Bar58"};
        save(before);
        const auto lines = log_lines().size();
        const Status s = run(set_stations(app(), env_, c.map));
        const PrintCfg after = saved();
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
            // A rejected map leaves the whole config as it was, shop included.
            EXPECT_EQ(after, before);
            EXPECT_EQ(log_lines().size(), lines);
            continue;
        }
        ASSERT_TRUE(s.ok()) << s.error();
        // A successful save takes the shop from the fetched list, replacing the saved 7.
        EXPECT_EQ(after.shop, 1001u);
        EXPECT_EQ(after.stations, c.stations);
        EXPECT_EQ(after.receipt, "Receipt");
        EXPECT_EQ(after.raw, std::set<std::string>{"Bar58"});
        EXPECT_EQ(log_lines().back(), c.line);
    }
}

// set_stations fetches the station list before saving anything. Signed out it fails with "not
// signed in", and on a 500 with "status 500"; neither saves or logs.
TEST_F(PrinterWindowTest, SetStationsNeedsTheStationList) {
    PrintCfg before;
    before.shop = 1001;
    before.stations = {{"1", "Kitchen1"}};
    save(before);
    const Json map = {{"1", "Bar58"}};

    sign_in(std::nullopt);
    Status s = run(set_stations(app(), env_, map));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "not signed in");

    sign_in(token);
    service_->set_fault(stations_path, Fault{});
    s = run(set_stations(app(), env_, map));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "status 500");
    EXPECT_EQ(saved(), before);
    EXPECT_EQ(log_text(), "");
}

TEST_F(PrinterWindowTest, AFailedSaveChangesAndLogsNothing) {
    // A folder where printer.json's temporary file should go makes every save fail.
    save(PrintCfg{});
    // Replaces the file with a directory that is not empty, so the save cannot write printer.json.
    std::filesystem::remove(app_.dir / "config" / "printer.json");
    std::filesystem::create_directories(app_.dir / "config" / "printer.json" / "x");
    EXPECT_FALSE(run(set_printer(app(), std::string("Receipt"))).ok());
    EXPECT_FALSE(run(set_raw(app(), "Bar58", true)).ok());
    EXPECT_FALSE(run(set_stations(app(), env_, Json{{"1", "Kitchen1"}})).ok());
    // None of the three failed commands logged, so a line is written only after a successful save.
    EXPECT_EQ(log_text(), "");
}

TEST_F(PrinterWindowTest, TestPrintPrintsTheCallingWindow) {
    // test_print looks the calling window up by label, so it must exist first.
    ASSERT_TRUE(shell().create_window(printer_window_spec()).ok());
    struct Case {
        const char* printer;
        Status outcome;
        const char* error;
        const char* line;
    };
    // A failure reported by the shell is returned and logged as FAILED with its message, and the
    // print still counts as one silent print. An unknown printer is rejected before any print or
    // log.
    const std::vector<Case> cases = {
        {"Receipt", {}, nullptr, "test → Receipt ok"},
        {"Receipt", err("printer is stopped (Out of paper)"), "printer is stopped (Out of paper)",
         "test → Receipt FAILED printer is stopped (Out of paper)"},
        {"Gone", {}, "unknown printer", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.printer);
        // Clears earlier prints so each case sees only its own.
        shell().silent_prints.clear();
        shell().print_outcome = c.outcome;
        const auto lines = log_lines().size();
        const Status s = run(test_print(app(), printer_label, c.printer));
        if (c.error) {
            ASSERT_FALSE(s.ok());
            EXPECT_EQ(s.error(), c.error);
        } else {
            EXPECT_TRUE(s.ok());
        }
        if (c.line) {
            EXPECT_EQ(log_lines().back(), c.line);
            ASSERT_EQ(shell().silent_prints.size(), 1u);
            EXPECT_EQ(shell().silent_prints[0],
                      std::make_pair(std::string(printer_label), std::string(c.printer)));
        } else {
            EXPECT_EQ(log_lines().size(), lines);
            EXPECT_TRUE(shell().silent_prints.empty());
        }
    }
    // A window that is gone prints nothing.
    const Status gone = run(test_print(app(), "nowhere", "Receipt"));
    ASSERT_FALSE(gone.ok());
    // The label is checked before anything is printed.
    EXPECT_EQ(gone.error(), "no window labelled \"nowhere\"");
    EXPECT_TRUE(shell().silent_prints.empty());
}

TEST_F(PrinterWindowTest, TestStationPrintsTheSampleTicket) {
    // The count is in characters, not bytes: a 7-character prefix plus 43 'x'.
    const std::string fifty = "স্টেশন-" + std::string(43, 'x');  // 50 characters
    ASSERT_TRUE(run(test_station(app(), env_, "Kitchen1", fifty, 58)).ok());
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].printer, "Kitchen1");
    // The job's station name is cut to 40 characters (the prefix plus 33 'x'), while the log line
    // below keeps all 50. The rest is a fixed sample ticket, with its time taken from
    // env_.local_time.
    EXPECT_EQ(printed_[0].job.dump(), Json({{"test", true},
                                            {"station", "স্টেশন-" + std::string(33, 'x')},
                                            {"paper", 58},
                                            {"kind", "table"},
                                            {"table", "5"},
                                            {"no", 0},
                                            {"time", "09:05"},
                                            {"shop", "Kelvora"},
                                            {"lines",
                                             {{{"qty", 2},
                                               {"name", "চিকেন বিরিয়ানি / Chicken biryani"},
                                               {"opts", "Large"},
                                               {"note", ""}},
                                              {{"qty", 1},
                                               {"name", "বোরহানি / Borhani"},
                                               {"opts", ""},
                                               {"note", "কম ঝাল / less spicy"}}}}})
                                          .dump());
    EXPECT_EQ(log_lines().back(), "test KOT " + fifty + " → Kitchen1 ok");

    print_outcome_ = err("printer is stopped (Out of paper)");
    // A paper width of 80.5 reaches the job as 80.
    Status s = run(test_station(app(), env_, "Bar58", "Bar", 80.5));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "printer is stopped (Out of paper)");
    EXPECT_EQ(printed_.back().job["paper"], 80);
    EXPECT_EQ(log_lines().back(), "test KOT Bar → Bar58 FAILED printer is stopped (Out of paper)");

    const auto lines = log_lines().size();
    s = run(test_station(app(), env_, "Gone", "Bar", 58));
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error(), "unknown printer");
    // No new job was recorded and no line was logged for the unknown printer.
    EXPECT_EQ(printed_.size(), 2u);
    EXPECT_EQ(log_lines().size(), lines);
}

// Uses its own TestApp with no service, since only window handling is checked.
TEST(PrinterWindow, OpensOnceAndComesBack) {
    test::TestApp t;
    open_printer_window(t.app);
    ASSERT_EQ(t.shell.windows.count(printer_label), 1u);
    const WindowSpec& made = t.shell.windows.at(printer_label).desc;
    EXPECT_EQ(made.title, "Kelvora — প্রিন্টার / Printers");
    EXPECT_EQ(made.url, std::string(config::local_origin) + "/printer.html");
    EXPECT_EQ(std::tie(made.width, made.height, made.min_width, made.min_height),
              std::make_tuple(600, 760, 420, 480));
    EXPECT_TRUE(made.visible);
    EXPECT_FALSE(made.offscreen);

    // Hides the window and clears the recorded shell calls, so what follows sees only the second
    // open's calls.
    ASSERT_TRUE(t.shell.hide(printer_label).ok());
    t.shell.calls.clear();
    open_printer_window(t.app);
    EXPECT_EQ(t.shell.windows.size(), 1u);
    EXPECT_TRUE(t.shell.window_info(printer_label).visible);
    EXPECT_TRUE(t.shell.window_info(printer_label).focused);
    // Reopening shows and focuses the same window; no recorded call starts with "create", so no
    // second window was made.
    for (const auto& call : t.shell.calls) EXPECT_NE(call.rfind("create", 0), 0u) << call;
}

}  // namespace
}  // namespace kv
