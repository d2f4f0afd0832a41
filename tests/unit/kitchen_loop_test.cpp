// The kitchen job loop against the stand-in service over real HTTPS, with a clock the test moves
// by hand and a printer that records what it was asked to print.
#include "kot/kitchen_loop.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <mutex>

#include "base/config.hpp"
#include "kot/stations.hpp"
#include "printing/log.hpp"
#include "printing/print_cfg.hpp"
#include "standin/standin.hpp"
#include "support/run_sync.hpp"
#include "support/standin_service.hpp"
#include "support/temp_dir.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::Fault;

constexpr const char* token = "KITCHENtokenaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* stations_path = "/desktop/api/stations";
constexpr const char* prints_path = "/desktop/api/prints";

struct StopLoop {};

// A monotonic clock that moves only when told to (or when the loop sleeps).
struct FakeClock {
    std::mutex mutex;
    Clock::time_point t = Clock::time_point{} + 1000h;
    std::vector<Clock::duration> slept;
    std::size_t sleeps_left = SIZE_MAX;

    Clock::time_point now() {
        std::lock_guard lock(mutex);
        return t;
    }
    void advance(Clock::duration d) {
        std::lock_guard lock(mutex);
        t += d;
    }
};

struct Printed {
    Json job;
    std::string printer;
};

class KitchenTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        service_->with_shop([](standin::Shop& shop) { shop.tokens.emplace_back(token, 0); });
        sign_in(token);
        app_.shell.recording_printers.printers = {"Bar58", "Kitchen1"};
        PrintCfg cfg;
        cfg.shop = 1001;
        cfg.stations = {{"1", "Kitchen1"}, {"2", "Bar58"}};
        save(cfg);

        env_.service = test::standin_target(*service_);
        env_.service.connect_timeout = 2s;
        env_.service.stall_time = 2s;
        env_.now = [this] { return clock_.now(); };
        env_.local_time = [] { return std::string("09:05"); };
        env_.sleep = [this](Clock::duration d) -> Task<void> {
            {
                std::lock_guard lock(clock_.mutex);
                clock_.slept.push_back(d);
                clock_.t += d;
                if (clock_.sleeps_left-- == 0) throw StopLoop{};
            }
            co_return;
        };
        env_.computer_name = [] { return std::optional<std::string>("KITCHEN-PC 2"); };
        env_.print = [this](App&, Json job, std::string printer) -> Task<Status> {
            Status outcome;
            {
                std::lock_guard lock(print_mutex_);
                printed_.push_back({job, printer});
                if (print_outcome_) outcome = print_outcome_(job);
            }
            co_return outcome;
        };
    }
    void TearDown() override { app_.runtime.stop(); }

    void sign_in(std::optional<std::string> t) {
        app_.app.alerts->with([&](Alerts& a) { a.link_token = std::move(t); });
    }
    void save(const PrintCfg& cfg) { ASSERT_TRUE(save_print_cfg(app_.app, cfg).ok()); }

    Status cycle() { return test::run_sync(app_.runtime, kitchen_cycle(app_.app, env_)); }

    StationsOutcome fetch(bool force) {
        // run_sync needs a result it can default-construct.
        auto task = [](App& app, const KitchenEnv& env,
                       bool force) -> Task<std::optional<StationsOutcome>> {
            co_return co_await fetch_stations(app, env, force);
        };
        return *test::run_sync(app_.runtime, task(app_.app, env_, force));
    }

    Json add_job(Json job) {
        return service_->with_shop([&](standin::Shop& shop) {
            job["id"] = shop.next_id++;
            shop.jobs.push_back(job);
            return job;
        });
    }
    Json add_sample(const std::string& type, const Json& overrides = Json::object()) {
        return add_job(standin::sample_job(type, overrides));
    }

    std::vector<Json> done() {
        return service_->with_shop([](standin::Shop& s) { return s.done; });
    }
    std::vector<Json> poll_bodies() {
        std::vector<Json> bodies;
        for (const auto& r : service_->received(prints_path)) bodies.push_back(Json::parse(r.body));
        return bodies;
    }
    std::string log_text() { return test::read_file(app_.dir / "state" / "logs" / "print.log"); }

    test::TestApp app_;
    std::unique_ptr<standin::Service> service_;
    KitchenEnv env_;
    FakeClock clock_;
    std::mutex print_mutex_;
    std::vector<Printed> printed_;
    std::function<Status(const Json&)> print_outcome_;
};

// What one cycle does before any job: which requests go out and how the cycle ends.
TEST_F(KitchenTest, CycleTable) {
    struct Case {
        std::string name;
        std::function<void(KitchenTest&)> setup;
        std::size_t station_gets;
        std::vector<Json> polls;  // the poll bodies sent
        std::string error;        // "" for a quiet end
    };
    const Json both = Json::array({1, 2});
    const Json device = "App KITCHEN-PC2";
    const std::vector<Case> cases = {
        {"mapped and installed",
         [](KitchenTest&) {},
         1,
         {Json{{"caps", {"bill"}}, {"device", device}, {"stations", both}}},
         ""},
        {"nothing mapped",
         [](KitchenTest& t) {
             t.save(PrintCfg{std::nullopt, 1001, {}, {}});
         },
         0,
         {},
         ""},
        {"signed out", [](KitchenTest& t) { t.sign_in(std::nullopt); }, 0, {}, ""},
        {"mapping of another shop",
         [](KitchenTest& t) {
             t.save(PrintCfg{std::nullopt, 999, {{"1", "Kitchen1"}}, {}});
         },
         1,
         {},
         ""},
        {"one printer not installed",
         [](KitchenTest& t) { t.app_.shell.recording_printers.printers = {"Kitchen1"}; },
         1,
         {Json{{"caps", {"bill"}}, {"device", device}, {"stations", {1}}}},
         ""},
        {"no printer installed",
         [](KitchenTest& t) { t.app_.shell.recording_printers.printers = {}; },
         1,
         {},
         ""},
        {"printer name differs in case",
         [](KitchenTest& t) {
             t.app_.shell.recording_printers.printers = {"kitchen1", "BAR58"};
         },
         1,
         {},
         ""},
        {"station list 500",
         [](KitchenTest& t) { t.service_->set_fault(stations_path, Fault{}); },
         1,
         {},
         "status 500"},
        {"station list garbage",
         [](KitchenTest& t) { t.service_->set_fault(stations_path, Fault{Fault::Mode::garbage}); },
         1,
         {},
         "the station list is not JSON"},
        {"station list of the wrong shape",
         [](KitchenTest& t) {
             Fault f{Fault::Mode::answer};
             f.body = R"({"shop": -4, "stations": []})";
             t.service_->set_fault(stations_path, f);
         },
         1,
         {},
         "the station list has no shop id"},
        {"poll 500",
         [](KitchenTest& t) { t.service_->set_fault(prints_path, Fault{}); },
         1,
         {Json{{"caps", {"bill"}}, {"device", device}, {"stations", both}}},
         "status 500"},
        {"poll garbage",
         [](KitchenTest& t) { t.service_->set_fault(prints_path, Fault{Fault::Mode::garbage}); },
         1,
         {Json{{"caps", {"bill"}}, {"device", device}, {"stations", both}}},
         "the print job list is not JSON"},
        {"poll 401",
         [](KitchenTest& t) {
             Fault f{Fault::Mode::answer};
             f.status = 401;
             t.service_->set_fault(prints_path, f);
         },
         1,
         {Json{{"caps", {"bill"}}, {"device", device}, {"stations", both}}},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();  // a fresh service, settings and state for every case
        app_.app.kot->with([](Kot& k) { k = Kot{}; });
        c.setup(*this);
        const Status r = cycle();
        EXPECT_EQ(r.ok() ? "" : r.error(), c.error);
        EXPECT_EQ(service_->received(stations_path).size(), c.station_gets);
        EXPECT_EQ(poll_bodies(), c.polls);
        // The poll body's members go out in ascending order of name.
        for (const auto& r : service_->received(prints_path)) {
            EXPECT_EQ(r.body.find("\"caps\""), 1u);
            EXPECT_EQ(r.headers.value("content-type", ""), "application/json");
            EXPECT_EQ(r.headers.value("authorization", ""), std::string("Bearer ") + token);
        }
        EXPECT_TRUE(printed_.empty());
    }
}

// A 401 answer to the poll drops the station cache: the next cycle fetches the list again even
// well inside the cache time, and no line is logged.
TEST_F(KitchenTest, PollUnauthorizedDropsTheStationCache) {
    Fault f{Fault::Mode::answer};
    f.status = 401;
    f.times = 1;
    service_->set_fault(prints_path, f);
    ASSERT_TRUE(cycle().ok());
    clock_.advance(5s);
    ASSERT_TRUE(cycle().ok());
    clock_.advance(5s);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(service_->received(stations_path).size(), 2u);
    EXPECT_EQ(service_->received(prints_path).size(), 3u);
    EXPECT_EQ(log_text(), "");
}

// The loop's timing: 5 s first, 5 s between quiet checks, 20 s more after a failed one, and the
// failure in print.log.
TEST_F(KitchenTest, LoopTimingAndBackOff) {
    Fault f{};
    f.times = 2;
    service_->set_fault(stations_path, f);
    clock_.sleeps_left = 7;
    EXPECT_THROW(test::run_sync(app_.runtime, kitchen_loop(app_.app, env_)), StopLoop);
    const std::vector<Clock::duration> expected = {5s, 20s, 5s, 20s, 5s, 5s, 5s, 5s};
    EXPECT_EQ(clock_.slept, expected);
    const std::string log = log_text();
    std::size_t lines = 0;
    for (std::size_t at = 0; (at = log.find(" KOT check failed: status 500\n", at)) != log.npos;
         ++at) {
        ++lines;
    }
    EXPECT_EQ(lines, 2u) << log;
}

TEST(KitchenFields, JobTable) {
    struct Case {
        std::string job;
        bool usable;
        std::uint64_t copies = 1;
        std::string no;
        std::string label = "KOT";
        std::uint64_t station_id = 0;
    };
    const std::vector<Case> cases = {
        {R"({"id": 12.5})", false},
        {R"({"id": -3})", false},
        {R"({"id": "12"})", false},
        {R"({"station_id": 1})", false},
        {R"([1])", false},
        {R"({"id": 0})", true},
        {R"({"id": 1, "copies": 0})", true, 1},
        {R"({"id": 1, "copies": "2"})", true, 1},
        {R"({"id": 1, "copies": -1})", true, 1},
        {R"({"id": 1, "copies": 2.0})", true, 1},
        {R"({"id": 1, "copies": 2})", true, 2},
        {R"({"id": 1, "copies": 7})", true, 3},
        {R"({"id": 1, "no": 17})", true, 1, "17"},
        {R"({"id": 1, "no": "A-7"})", true, 1, "A-7"},
        {R"({"id": 1, "no": "\"q\""})", true, 1, "\\\"q\\"},
        {R"({"id": 1, "no": null})", true, 1, "null"},
        {R"({"id": 1, "no": 0})", true, 1, "0"},
        {R"({"id": 1, "type": "bill"})", true, 1, "", "BILL"},
        {R"({"id": 1, "type": "Bill"})", true, 1, "", "KOT"},
        {R"({"id": 1, "station_id": 7})", true, 1, "", "KOT", 7},
        {R"({"id": 1, "station_id": "7"})", true, 1, "", "KOT", 0},
        {R"({"id": 1, "station_id": -7})", true, 1, "", "KOT", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.job);
        auto f = read_job(Json::parse(c.job));
        ASSERT_EQ(f.has_value(), c.usable);
        if (!f) continue;
        EXPECT_EQ(f->copies, c.copies);
        EXPECT_EQ(f->no, c.no);
        EXPECT_EQ(f->label, c.label);
        EXPECT_EQ(f->station_id, c.station_id);
    }
}

TEST(KitchenFields, DeviceNameTable) {
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"KITCHEN-PC 2", "App KITCHEN-PC2"},
        {std::string(40, 'K'), "App " + std::string(30, 'K')},
        {"ab_c.d:e" + std::string(40, '9'), "App ab_cde" + std::string(24, '9')},
        {"ÅÄÖ", "Kelvora app"},
        {"", "Kelvora app"},
        {std::nullopt, "Kelvora app"},
        {"Kü-1", "App K-1"},
    };
    for (const auto& [name, expected] : cases) EXPECT_EQ(device_name(name), expected);
}

TEST(KitchenFields, FirstCharsCountsCharacters) {
    EXPECT_EQ(first_chars("abc", 2), "ab");
    EXPECT_EQ(first_chars("abc", 5), "abc");
    EXPECT_EQ(first_chars("টিকিট", 2), "টি");  // two code points, six bytes
    EXPECT_EQ(first_chars("ক😀খ", 2), "ক😀");
    EXPECT_EQ(done_body("c1", Status{}), R"({"claim":"c1","ok":true})");
    EXPECT_EQ(done_body("c1", err("paper out")),
              R"({"claim":"c1","error":"paper out","ok":false})");
}

// Jobs as a service might hand them out, through one cycle: what is printed, logged, reported
// and recorded.
TEST_F(KitchenTest, JobsOfOnePoll) {
    Fault answer{Fault::Mode::answer};
    answer.body = Json{{"shop", "Demo Kitchen"},
                       {"jobs",
                        {{{"id", 12.5}, {"station_id", 1}, {"claim", "a"}},
                         {{"id", "12"}, {"station_id", 1}, {"claim", "b"}},
                         {{"id", -3}, {"station_id", 1}, {"claim", "c"}},
                         "not a job",
                         {{"id", 40},
                          {"claim", "c40"},
                          {"station_id", 1},
                          {"station", "Grill"},
                          {"no", 17},
                          {"copies", 2},
                          {"shop", "not ours"},
                          {"lines", {{{"qty", 1}, {"name", "Dal"}}}}},
                         {{"id", 41},
                          {"claim", "c41"},
                          {"type", "bill"},
                          {"station_id", 2},
                          {"station", "Bar"},
                          {"no", "B-9"},
                          {"copies", 7},
                          {"rows", {{{"t", "Total"}}}}},
                         {{"id", 42}, {"claim", "c42"}, {"no", 3}, {"station", "Tandoor"}}}}}
                      .dump();
    service_->set_fault(prints_path, answer);
    print_outcome_ = [](const Json& job) -> Status {
        if (job.value("type", "") == "bill") return err("paper out");
        return {};
    };
    ASSERT_TRUE(cycle().ok());

    ASSERT_EQ(printed_.size(), 3u);  // two copies of the ticket; the bill stops at its first
    EXPECT_EQ(printed_[0].printer, "Kitchen1");
    EXPECT_EQ(printed_[0].job["shop"], "Demo Kitchen");
    EXPECT_EQ(printed_[0].job["lines"], Json::parse(R"([{"qty":1,"name":"Dal"}])"));
    EXPECT_EQ(printed_[1].job, printed_[0].job);
    EXPECT_EQ(printed_[2].printer, "Bar58");

    std::vector<std::pair<std::string, std::string>> reports;
    for (const auto& r : service_->received()) {
        if (r.path.find("/done") != std::string::npos) reports.emplace_back(r.path, r.body);
    }
    const std::vector<std::pair<std::string, std::string>> expected_reports = {
        {"/desktop/api/prints/40/done", R"({"claim":"c40","ok":true})"},
        {"/desktop/api/prints/41/done", R"({"claim":"c41","error":"paper out","ok":false})"},
        {"/desktop/api/prints/42/done",
         std::string(R"({"claim":"c42","error":")") + no_printer_here + R"(","ok":false})"},
    };
    EXPECT_EQ(reports, expected_reports);

    const std::string log = log_text();
    EXPECT_NE(log.find(" KOT #17 Grill → Kitchen1 ok\n"), std::string::npos) << log;
    EXPECT_NE(log.find(" BILL #B-9 Bar → Bar58 FAILED paper out\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("Tandoor"), std::string::npos) << log;

    const auto status = app_.app.kot->with([](Kot& k) { return k.station_status; });
    const std::map<std::uint64_t, StationStatus> expected = {
        {0, {"09:05", false}}, {1, {"09:05", true}}, {2, {"09:05", false}}};
    EXPECT_EQ(status, expected);
    ASSERT_EQ(app_.shell.notifications.size(), 1u);  // two failures, one notice
    EXPECT_EQ(app_.shell.notifications[0].body, ticket_failed_text(false, "Bar"));
}

// The stand-in's side of a job: handed out once with a claim, reported with that claim.
TEST_F(KitchenTest, ClaimedJobsAreReportedOnce) {
    const Json ticket = add_sample("kot", {{"no", "A-7"}});
    add_sample("kot", {{"station_id", 9}});  // a station this PC does not ask for
    ASSERT_TRUE(cycle().ok());
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].job["no"], "A-7");
    EXPECT_EQ(printed_[0].job["claim"].get<std::string>().size(), 24u);
    auto reports = done();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["id"], ticket["id"]);
    EXPECT_EQ(reports[0]["claim"], printed_[0].job["claim"]);
    EXPECT_EQ(reports[0]["ok"], true);
    EXPECT_NE(log_text().find(" KOT #A-7 Grill → Kitchen1 ok\n"), std::string::npos);
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printed_.size(), 1u);
}

// The done report carries the first 150 characters of the error, counted as characters.
TEST_F(KitchenTest, ReportKeepsTheFirst150Characters) {
    std::string error;
    for (int i = 0; i < 200; ++i) error += (i % 2 ? "ট" : "x");
    print_outcome_ = [error](const Json&) -> Status { return err(error); };
    add_sample("kot");
    ASSERT_TRUE(cycle().ok());
    auto reports = done();
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0]["error"], first_chars(error, 150));
    EXPECT_EQ(reports[0]["error"].get<std::string>().size(), 75u + 75u * 3u);
    EXPECT_NE(log_text().find(error), std::string::npos);  // the log keeps all of it
}

// One "did not print" notice per 120 s, whatever station failed, in the chosen language.
TEST_F(KitchenTest, NoticeWindow) {
    print_outcome_ = [](const Json&) -> Status { return err("offline"); };
    app_.app.alerts->with([](Alerts& a) { a.english = true; });
    const std::vector<std::pair<Clock::duration, std::size_t>> steps = {
        {0s, 1}, {30s, 1}, {90s, 1}, {10s, 2}, {120s, 2}, {1s, 3}};
    std::size_t n = 0;
    for (const auto& [wait, notices] : steps) {
        clock_.advance(wait);
        add_sample("kot", {{"station", "Grill " + std::to_string(n++)}});
        ASSERT_TRUE(cycle().ok());
        EXPECT_EQ(app_.shell.notifications.size(), notices);
    }
    EXPECT_EQ(app_.shell.notifications[1].body,
              "Kitchen ticket for \"Grill 3\" did not print. Check the printer; you can print it "
              "again from the Printers page.");
    EXPECT_EQ(app_.shell.notifications[1].title, "Kelvora");
}

// The station list is cached 300 s per link token; a forced fetch and a new token go to the
// service; a new token forgets the stations' last outcomes; a 401 means signed out.
TEST_F(KitchenTest, StationCacheAndToken) {
    auto gets = [this] { return service_->received(stations_path).size(); };
    auto first = fetch(false);
    ASSERT_TRUE(first.ok());
    ASSERT_TRUE(first->has_value());
    EXPECT_EQ((*first)->shop, 1001u);
    ASSERT_EQ((*first)->stations.size(), 2u);
    EXPECT_EQ((*first)->stations[1], (Station{2, "Bar", "bar", 58, 1}));
    app_.app.kot->with([](Kot& k) { k.station_status[1] = {"08:00", true}; });

    clock_.advance(299s);
    ASSERT_TRUE(fetch(false).ok());
    EXPECT_EQ(gets(), 1u);
    ASSERT_TRUE(fetch(true).ok());
    EXPECT_EQ(gets(), 2u);
    EXPECT_EQ(app_.app.kot->with([](Kot& k) { return k.station_status.size(); }), 1u);
    clock_.advance(299s);
    ASSERT_TRUE(fetch(false).ok());
    EXPECT_EQ(gets(), 2u);
    clock_.advance(1s);
    ASSERT_TRUE(fetch(false).ok());
    EXPECT_EQ(gets(), 3u);

    const std::string other = std::string(48, 'N');
    service_->with_shop([&](standin::Shop& s) { s.tokens.emplace_back(other, 0); });
    sign_in(other);
    ASSERT_TRUE(fetch(false).ok());
    EXPECT_EQ(gets(), 4u);
    EXPECT_TRUE(app_.app.kot->with([](Kot& k) { return k.station_status.empty(); }));

    app_.app.kot->with([](Kot& k) { k.station_status[2] = {"08:00", false}; });
    sign_in(std::string(48, 'Z'));  // unknown to the service
    auto out = fetch(true);
    ASSERT_TRUE(out.ok());
    EXPECT_FALSE(out->has_value());
    const Kot kot = app_.app.kot->snapshot();
    EXPECT_EQ(kot.stations_token, other);
    EXPECT_EQ(kot.station_status.size(), 1u);

    sign_in(std::nullopt);
    auto signed_out = fetch(true);
    ASSERT_TRUE(signed_out.ok());
    EXPECT_FALSE(signed_out->has_value());
    EXPECT_EQ(gets(), 5u);
}

TEST(KitchenFields, StationListShapes) {
    const std::vector<std::pair<std::string, bool>> cases = {
        {R"({"shop": 1, "stations": []})", true},
        {R"({"shop": 1, "stations": [{"id": 0, "name": "A", "extra": 1}]})", true},
        {R"({"shop": 1, "stations": [{"id": 1, "name": "A", "paper": null}]})", true},
        {R"({"stations": []})", false},
        {R"({"shop": "1", "stations": []})", false},
        {R"({"shop": 1})", false},
        {R"({"shop": 1, "stations": {}})", false},
        {R"({"shop": 1, "stations": [{"name": "A"}]})", false},
        {R"({"shop": 1, "stations": [{"id": 1}]})", false},
        {R"({"shop": 1, "stations": [{"id": 1, "name": "A", "paper": -80}]})", false},
        {R"({"shop": 1, "stations": [{"id": 1, "name": "A", "kind": 3}]})", false},
        {R"([])", false},
        {"<html>", false},
    };
    for (const auto& [body, ok] : cases) EXPECT_EQ(parse_stations(body).ok(), ok) << body;
}

}  // namespace
}  // namespace kv
