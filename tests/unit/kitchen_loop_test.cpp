// The kitchen job loop against the stand-in service over real HTTPS, with a clock the test moves
// by hand and a printer that records what it was asked to print.
#include "kitchen_fixture.hpp"

namespace kv {
namespace {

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

    // Two copies of the ticket; the bill stops at its first. The stations print side by side,
    // each in its own order.
    ASSERT_EQ(printed_.size(), 3u);
    std::map<std::string, std::vector<Json>> by_printer;
    for (const Printed& p : printed_) by_printer[p.printer].push_back(p.job);
    ASSERT_EQ(by_printer["Kitchen1"].size(), 2u);
    ASSERT_EQ(by_printer["Bar58"].size(), 1u);
    const Json& grill = by_printer["Kitchen1"][0];
    EXPECT_EQ(grill["shop"], "Demo Kitchen");
    EXPECT_EQ(grill["lines"], Json::parse(R"([{"qty":1,"name":"Dal"}])"));
    EXPECT_EQ(by_printer["Kitchen1"][1], grill);
    EXPECT_EQ(by_printer["Bar58"][0]["id"], 41);

    std::vector<std::pair<std::string, std::string>> reports;
    for (const auto& r : service_->received()) {
        if (r.path.find("/done") != std::string::npos) reports.emplace_back(r.path, r.body);
    }
    std::sort(reports.begin(), reports.end());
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

// Answers a hostile or broken service might give, each through one or more cycles: what is
// printed, and what is reported, in order.
TEST_F(KitchenTest, HostileJobAnswers) {
    auto nested = [](std::size_t depth) {
        return std::string(depth, '[') + std::string(depth, ']');
    };
    auto job = [](int id, const std::string& claim, const std::string& no = "1") {
        return R"({"id":)" + std::to_string(id) + R"(,"claim":")" + claim +
               R"(","station_id":1,"station":"Grill","no":)" + no + "}";
    };
    auto answer = [](const std::vector<std::string>& jobs, const std::string& shop = R"("S")") {
        std::string list;
        for (const auto& j : jobs) list += (list.empty() ? "" : ",") + j;
        return R"({"shop":)" + shop + R"(,"jobs":[)" + list + "]}";
    };
    auto ok = [](int id, const std::string& claim) {
        return std::pair<std::string, std::string>{
            "/desktop/api/prints/" + std::to_string(id) + "/done",
            R"({"claim":")" + claim + R"(","ok":true})"};
    };
    auto failed = [](int id, const std::string& claim, const std::string& why) {
        return std::pair<std::string, std::string>{
            "/desktop/api/prints/" + std::to_string(id) + "/done",
            R"({"claim":")" + claim + R"(","error":")" + why + R"(","ok":false})"};
    };
    const std::string unreadable = "the print job cannot be read: it is nested too deeply";
    struct Case {
        std::string name;
        std::vector<std::string> answers;  // one per cycle
        bool printer_fails;
        std::size_t printed;
        std::vector<std::pair<std::string, std::string>> reports;
        std::string error;  // of the first cycle
    };
    const std::vector<Case> cases = {
        // The answer is 64 deep: the answer, "jobs", the job and 61 levels of "no".
        {"a member nested to the limit",
         {answer({job(7000, "c", nested(61))})},
         false,
         1,
         {ok(7000, "c")},
         ""},
        {"a member nested 100,000 deep beside a good job",
         {answer({job(7001, "c", nested(100000)), job(7002, "d")})},
         false,
         1,
         {failed(7001, "c", unreadable), ok(7002, "d")},
         ""},
        {"one level past the limit",
         {answer({job(7001, "c", nested(62))})},
         false,
         0,
         {failed(7001, "c", unreadable)},
         ""},
        {"a deep job without an id",
         {answer({R"({"claim":"x","no":)" + nested(100000) + "}", job(7003, "e")})},
         false,
         1,
         {ok(7003, "e")},
         ""},
        {"the answer itself nested too deeply",
         {answer({job(7004, "f")}, nested(100000))},
         false,
         0,
         {},
         "the print job list is nested too deeply"},
        // A repeat while the hand-out's report waits or is on its way adds no second report.
        {"one hand-out twice in one answer",
         {answer({job(7005, "g"), job(7005, "g")})},
         false,
         1,
         {ok(7005, "g")},
         ""},
        {"the same hand-out in the next poll",
         {answer({job(7006, "h")}), answer({job(7006, "h")})},
         false,
         1,
         {ok(7006, "h"), ok(7006, "h")},
         ""},
        {"twice in one answer and again in the next",
         {answer({job(7007, "i"), job(7007, "i")}), answer({job(7007, "i")})},
         false,
         1,
         {ok(7007, "i"), ok(7007, "i")},
         ""},
        // Its report lost, the service hands a printed job out anew: printed once all the same.
        {"printed, then handed out again with a new claim",
         {answer({job(7008, "j")}), answer({job(7008, "k")})},
         false,
         1,
         {ok(7008, "j"), ok(7008, "k")},
         ""},
        {"a failed hand-out repeated",
         {answer({job(7009, "l")}), answer({job(7009, "l")})},
         true,
         1,
         {failed(7009, "l", "paper out"), failed(7009, "l", "paper out")},
         ""},
        // A failed job the service hands out anew is tried anew.
        {"failed, then handed out again with a new claim",
         {answer({job(7010, "m")}), answer({job(7010, "n")})},
         true,
         2,
         {failed(7010, "m", "paper out"), failed(7010, "n", "paper out")},
         ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SetUp();
        app_.app.kot->with([](Kot& k) { k = Kot{}; });
        printed_.clear();
        print_outcome_ = [fails = c.printer_fails](const Json&) -> Status {
            return fails ? Status(err("paper out")) : Status{};
        };
        std::string first_error = "-";
        for (const auto& body : c.answers) {
            Fault f{Fault::Mode::answer};
            f.body = body;
            service_->set_fault(prints_path, f);
            const Status r = cycle();
            if (first_error == "-") first_error = r.ok() ? "" : r.error();
            clock_.advance(5s);
        }
        EXPECT_EQ(first_error, c.error);
        EXPECT_EQ(printed_.size(), c.printed);
        EXPECT_EQ(reports_sent(), c.reports);
    }
}

// A done endpoint that hangs holds no ticket back: all three tickets of one poll are printed
// while the first report still hangs, and the reports then go in order, each ending by its
// deadline.
TEST_F(KitchenTest, HangingDoneReportHoldsNoTicketBack) {
    env_.service.deadline = 3000ms;
    const Json a = add_sample("kot", {{"no", 1}});
    const Json b = add_sample("kot", {{"no", 2}});
    const Json c = add_sample("kot", {{"no", 3}});
    const std::string first = "/desktop/api/prints/" + a["id"].dump() + "/done";
    service_->set_fault(first, Fault{Fault::Mode::stall});
    ASSERT_TRUE(cycle_only().ok());
    EXPECT_EQ(printed_.size(), 3u);
    EXPECT_TRUE(done().empty()) << "the tickets waited for their reports";
    EXPECT_TRUE(done_reports_pending(app_.app));
    drain_reports();
    std::vector<std::string> paths;
    for (const auto& [path, body] : reports_sent()) paths.push_back(path);
    EXPECT_EQ(paths,
              (std::vector<std::string>{first, "/desktop/api/prints/" + b["id"].dump() + "/done",
                                        "/desktop/api/prints/" + c["id"].dump() + "/done"}));
    const auto reports = done();
    ASSERT_EQ(reports.size(), 2u);  // the hung one never reached the service's books
    EXPECT_EQ(reports[0]["id"], b["id"]);
    EXPECT_EQ(reports[1]["id"], c["id"]);
}

// A journal an earlier run left behind is settled before anything is printed: each entry's jobs
// are asked of the spooler and the outcome reported; then the journal is gone.
TEST_F(KitchenTest, JournalOfAnEarlierRunIsSettledFirst) {
    auto entry = [](std::uint64_t id, const std::string& claim, std::uint64_t copies,
                    std::vector<int> jobs) {
        JournalEntry e;
        e.id = id;
        e.claim = claim;
        e.printer = "Kitchen1";
        e.copies = copies;
        for (int job : jobs) e.spool_jobs.push_back(SpoolJob{job, {}, "Kitchen1", {}, 0});
        e.station_id = 1;
        e.station = "Grill";
        e.no = std::to_string(id);
        e.label = "KOT";
        return e;
    };
    std::filesystem::create_directories(journal().parent_path());
    {
        std::ofstream out(journal());
        out << journal_text({entry(9001, "j1", 1, {71}), entry(9002, "j2", 1, {72}),
                             entry(9003, "j3", 1, {}), entry(9004, "j4", 2, {73})});
    }
    auto& printers = app_.shell.recording_printers;
    printers.job_fates = {
        {71, Status{}}, {72, err("printer did not print the ticket (offline)")}, {73, Status{}}};
    const Json fresh = add_sample("kot", {{"no", 10}});
    // The service, never told of 9001, hands it out again with a new claim.
    service_->with_shop([](standin::Shop& shop) {
        Json again = standin::sample_job("kot", {{"no", 9001}});
        again["id"] = 9001;
        shop.jobs.push_back(again);
    });
    std::size_t asked_before_print = 0;
    std::vector<JournalEntry> during;
    during_print_ = [&](App&) {
        asked_before_print = printers.fates_asked.size();
        during = read_journal(journal());
    };
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(asked_before_print, 3u);
    // Asked side by side: in any order.
    auto asked = printers.fates_asked;
    std::sort(asked.begin(), asked.end());
    EXPECT_EQ(asked, (std::vector<std::pair<std::string, int>>{
                         {"Kitchen1", 71}, {"Kitchen1", 72}, {"Kitchen1", 73}}));
    // While the new ticket printed, the journal held it with its spooler job.
    auto held = std::find_if(during.begin(), during.end(), [&](const JournalEntry& e) {
        return e.id == fresh["id"].get<std::uint64_t>();
    });
    ASSERT_NE(held, during.end());
    EXPECT_EQ(held->claim, fresh.contains("claim") ? fresh["claim"] : printed_[0].job["claim"]);
    ASSERT_EQ(held->spool_jobs.size(), 1u);
    EXPECT_EQ(held->spool_jobs[0].id, 500);

    // The earlier run's reports reached the service before it was asked for jobs.
    std::vector<std::string> order;
    for (const auto& r : service_->received()) {
        if (r.path == prints_path || r.path.find("/done") != std::string::npos) {
            order.push_back(r.path == prints_path ? "poll" : "done");
        }
    }
    ASSERT_GE(order.size(), 5u);
    EXPECT_EQ(std::vector<std::string>(order.begin(), order.begin() + 5),
              (std::vector<std::string>{"done", "done", "done", "done", "poll"}));
    // The job printed before the restart is not printed again under its new claim.
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].job["id"], fresh["id"]);

    const auto sent = reports_sent();
    ASSERT_EQ(sent.size(), 6u);
    EXPECT_EQ(sent[0], (std::pair<std::string, std::string>{"/desktop/api/prints/9001/done",
                                                            R"({"claim":"j1","ok":true})"}));
    EXPECT_EQ(
        sent[1].second,
        R"x({"claim":"j2","error":"printer did not print the ticket (offline)","ok":false})x");
    EXPECT_EQ(sent[2].second,
              R"({"claim":"j3","error":"not printed: the app stopped before the ticket went to )"
              R"(the printer","ok":false})");
    EXPECT_EQ(sent[3].second,
              R"({"claim":"j4","error":"only 1 of 2 copies went to the printer before the app )"
              R"(stopped","ok":false})");
    // The new ticket's report comes from its station's lane, the repeated one's at once: either
    // may go first.
    std::map<std::string, std::string> last_two = {sent[4], sent[5]};
    EXPECT_TRUE(last_two.contains("/desktop/api/prints/" + fresh["id"].dump() + "/done"));
    ASSERT_TRUE(last_two.contains("/desktop/api/prints/9001/done"));
    EXPECT_NE(last_two["/desktop/api/prints/9001/done"].find(R"("ok":true)"), std::string::npos)
        << last_two["/desktop/api/prints/9001/done"];
    EXPECT_NE(log_text().find(" KOT #9001 Grill → Kitchen1 ok (after a restart)\n"),
              std::string::npos)
        << log_text();
    EXPECT_FALSE(std::filesystem::exists(journal()));

    // Settled once: a later cycle asks nothing more.
    ASSERT_TRUE(cycle().ok());
    EXPECT_EQ(printers.fates_asked.size(), 3u);
}

// A torn or foreign journal is no journal: nothing is reported for it and tickets print.
TEST_F(KitchenTest, TornOrForeignJournalIsIgnored) {
    const std::vector<std::string> files = {
        std::string("\x1f\x8b torn {{{"),
        R"({"tickets":[{"id":1,"claim":"x","printer":"Kitchen1","spooled":[5])",
        R"({"tickets":"all of them"})",
        "[1,2,3]",
        R"({"tickets":[{"id":-1,"claim":"x","printer":"P"},{"id":2},{"id":3,"claim":4}]})",
        R"({"tickets":[)" + std::string(100000, '[') + std::string(100000, ']') + "]}",
    };
    for (const auto& text : files) {
        SCOPED_TRACE(text.substr(0, 40));
        SetUp();
        app_.app.kot->with([](Kot& k) { k = Kot{}; });
        printed_.clear();
        std::filesystem::create_directories(journal().parent_path());
        {
            std::ofstream out(journal(), std::ios::binary);
            out << text;
        }
        const Json fresh = add_sample("kot");
        ASSERT_TRUE(cycle().ok());
        EXPECT_EQ(printed_.size(), 1u);
        const auto sent = reports_sent();
        ASSERT_EQ(sent.size(), 1u);
        EXPECT_EQ(sent[0].first, "/desktop/api/prints/" + fresh["id"].dump() + "/done");
        EXPECT_TRUE(app_.shell.recording_printers.fates_asked.empty());
    }
}

// A printer that goes missing (the print service down, or the queue deleted) keeps its station's
// tickets at the service; the cook is told once, print.log says when it went and when it came
// back, the station shows failed, and its tickets print once it is back.
TEST_F(KitchenTest, MissingPrinterIsToldAndRecovers) {
    app_.app.alerts->with([](Alerts& a) { a.english = true; });
    auto& printers = app_.shell.recording_printers;
    const Json waiting = add_sample("kot", {{"no", 5}});
    printers.list_failure = "the print service at /run/cups.sock cannot be reached";
    ASSERT_TRUE(cycle().ok());
    EXPECT_TRUE(service_->received(prints_path).empty());
    EXPECT_TRUE(printed_.empty());
    std::string log = log_text();
    EXPECT_NE(log.find(" KOT check: printer Kitchen1 of Grill is missing (the print service at "
                       "/run/cups.sock cannot be reached); its tickets wait at the service\n"),
              std::string::npos)
        << log;
    EXPECT_NE(log.find(" KOT check: printer Bar58 of Bar is missing ("), std::string::npos) << log;
    ASSERT_EQ(app_.shell.notifications.size(), 1u);
    EXPECT_EQ(app_.shell.notifications[0].body, ticket_failed_text(true, "Grill, Bar"));
    EXPECT_EQ(app_.app.kot->with([](Kot& k) { return k.station_status[1]; }),
              (StationStatus{"09:05", false}));

    // Still missing, a while later: nothing new is said, nobody is told twice.
    for (auto wait : {5s, 200s}) {
        clock_.advance(wait);
        ASSERT_TRUE(cycle().ok());
    }
    EXPECT_EQ(log_text(), log);
    EXPECT_EQ(app_.shell.notifications.size(), 1u);

    // The service is back but the Grill's queue was deleted: only the Bar is asked for.
    printers.list_failure.reset();
    printers.printers = {"Bar58"};
    ASSERT_TRUE(cycle().ok());
    ASSERT_EQ(poll_bodies().size(), 1u);
    EXPECT_EQ(poll_bodies()[0]["stations"], Json::array({2}));
    EXPECT_TRUE(printed_.empty());
    EXPECT_NE(log_text().find(" KOT check: the printer of station 2 is back; its tickets print "
                              "again\n"),
              std::string::npos);

    // The Grill's printer is back: its waiting ticket prints and is reported.
    printers.printers = {"Bar58", "Kitchen1"};
    ASSERT_TRUE(cycle().ok());
    ASSERT_EQ(printed_.size(), 1u);
    EXPECT_EQ(printed_[0].job["id"], waiting["id"]);
    ASSERT_EQ(done().size(), 1u);
    EXPECT_EQ(done()[0]["ok"], true);
    EXPECT_NE(log_text().find(" KOT check: the printer of station 1 is back"), std::string::npos);
}

}  // namespace
}  // namespace kv
