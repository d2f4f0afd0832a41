// Each kitchen station prints in a lane of its own: the Bar's printer takes a ticket and never
// finishes with it, and the Grill's tickets, of the same answer and of later ones, still print and
// are reported; the Bar is not asked for more while it is stuck, a job handed out again while it
// prints is neither printed nor reported twice, and a service that hands out what it was not
// asked for fills the stuck lane only so far. Against the stand-in service over real HTTPS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <mutex>
#include <thread>

#include "base/config.hpp"
#include "kot/done_reports.hpp"
#include "kot/kitchen_loop.hpp"
#include "printing/print_cfg.hpp"
#include "standin/standin.hpp"
#include "support/run_sync.hpp"
#include "support/standin_service.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using standin::Fault;

constexpr const char* token = "LANEStokenaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";
constexpr const char* prints_path = "/desktop/api/prints";

// How long a test waits for something that must happen while the Bar is stuck. Not a measure of
// speed: on the code that printed one ticket after another it never happens at all.
constexpr auto patience = 15s;

bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = patience) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(5ms);
    }
    return done();
}

class KitchenLanesTest : public ::testing::Test {
  public:
    void SetUp() override {
        if (config::standin_ca_file.empty()) GTEST_SKIP() << "needs a test build";
        service_ = test::make_standin("unit-test-control-secret");
        ASSERT_TRUE(service_->start()) << service_->error();
        service_->with_shop([](standin::Shop& shop) { shop.tokens.emplace_back(token, 0); });
        app_.app.alerts->with([](Alerts& a) { a.link_token = token; });
        app_.shell.recording_printers.printers = {"Bar58", "Kitchen1"};
        PrintCfg cfg;
        cfg.shop = 1001;
        cfg.stations = {{"1", "Kitchen1"}, {"2", "Bar58"}};
        ASSERT_TRUE(save_print_cfg(app_.app, cfg).ok());

        env_.service = test::standin_target(*service_);
        env_.service.connect_timeout = 2s;
        env_.service.stall_time = 2s;
        env_.now = [] { return Clock::now(); };
        env_.local_time = [] { return std::string("09:05"); };
        env_.sleep = [](Clock::duration) -> Task<void> { co_return; };
        env_.computer_name = [] { return std::optional<std::string>("KITCHEN"); };
        // The Bar's printer takes the ticket and never says it printed, until the test lets it:
        // its copy waits without holding a thread, as a ticket followed at the spooler does.
        env_.print = [this](App&, Json job, std::string printer,
                            SpoolJobStarted started) -> Task<Status> {
            const bool bar = printer == "Bar58";
            {
                std::lock_guard lock(mutex_);
                if (started) started(SpoolJob{next_spool_job_++, {}, printer, "Kelvora ticket", 0});
                (bar ? bar_printed_ : grill_printed_).push_back(job["id"].get<std::uint64_t>());
            }
            while (bar && !bar_free_) co_await sleep_for(5ms);
            co_return Status{};
        };
    }

    void TearDown() override {
        bar_free_ = true;
        if (service_) {
            wait_until([&] { return !kitchen_lanes_busy(app_.app); });
            wait_until([&] { return !done_reports_pending(app_.app); });
        }
        app_.runtime.stop();
    }

    // Starts one cycle without waiting for it; the future says how it ended.
    std::future<Status> start_cycle() {
        auto done = std::make_shared<std::promise<Status>>();
        auto result = done->get_future();
        app_.runtime.spawn([](App& app, const KitchenEnv& env,
                              std::shared_ptr<std::promise<Status>> p) -> Task<void> {
            p->set_value(co_await kitchen_cycle(app, env));
        }(app_.app, env_, done));
        return result;
    }

    Json add(std::uint64_t station, const std::string& no) {
        Json job = standin::sample_job(
            "kot",
            {{"station_id", station}, {"station", station == 2 ? "Bar" : "Grill"}, {"no", no}});
        return service_->with_shop([&](standin::Shop& shop) {
            job["id"] = shop.next_id++;
            shop.jobs.push_back(job);
            return job;
        });
    }

    // The reports the service took (id → how many), and whether a job was handed out at all.
    std::size_t reports_of(const Json& id) {
        return service_->with_shop([&](standin::Shop& s) {
            return std::size_t(std::count_if(s.done.begin(), s.done.end(),
                                             [&](const Json& d) { return d["id"] == id; }));
        });
    }
    std::size_t reports_sent_for(std::uint64_t id) {
        const std::string path = "/desktop/api/prints/" + std::to_string(id) + "/done";
        return service_->received(path).size();
    }
    bool handed_out(const Json& job) {
        return service_->with_shop([&](standin::Shop& s) {
            for (const Json& j : s.jobs) {
                if (j["id"] == job["id"]) return j.contains("_state");
            }
            return false;
        });
    }
    std::vector<std::uint64_t> bar_printed() {
        std::lock_guard lock(mutex_);
        return bar_printed_;
    }
    std::vector<std::uint64_t> grill_printed() {
        std::lock_guard lock(mutex_);
        return grill_printed_;
    }
    Json last_poll() {
        const auto polls = service_->received(prints_path);
        return polls.empty() ? Json() : Json::parse(polls.back().body);
    }

    test::TestApp app_;
    std::unique_ptr<standin::Service> service_;
    KitchenEnv env_;
    std::mutex mutex_;
    std::vector<std::uint64_t> bar_printed_;
    std::vector<std::uint64_t> grill_printed_;
    std::atomic<bool> bar_free_{false};
    int next_spool_job_ = 700;
};

// The Bar's ticket comes first in the answer and never finishes; the Grill's two tickets of the
// same answer print and are reported meanwhile, and so is one of a later answer, which does not ask
// for the Bar again. Once the Bar's printer takes its ticket, the Bar's next one, left at the
// service all along, prints too; each station's tickets came out in the order handed out.
TEST_F(KitchenLanesTest, DeadPrinterHoldsNoOtherStationBack) {
    const Json b1 = add(2, "B1");
    const Json g1 = add(1, "G1");
    const Json g2 = add(1, "G2");
    std::future<Status> first = start_cycle();
    ASSERT_TRUE(wait_until([&] { return reports_of(g1["id"]) == 1 && reports_of(g2["id"]) == 1; }))
        << "the Grill's tickets waited behind the Bar's printer";
    EXPECT_EQ(bar_printed(), std::vector<std::uint64_t>{b1["id"]});
    EXPECT_EQ(reports_of(b1["id"]), 0u);
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready)
        << "the cycle waited for the Bar";
    EXPECT_TRUE(first.get().ok());

    const Json b2 = add(2, "B2");
    const Json g3 = add(1, "G3");
    std::future<Status> second = start_cycle();
    ASSERT_EQ(second.wait_for(patience), std::future_status::ready);
    EXPECT_TRUE(second.get().ok());
    ASSERT_TRUE(wait_until([&] { return reports_of(g3["id"]) == 1; }));
    EXPECT_EQ(last_poll()["stations"], Json::array({1})) << "the stuck Bar was asked for more";
    EXPECT_FALSE(handed_out(b2));
    EXPECT_EQ(bar_printed(), std::vector<std::uint64_t>{b1["id"]});

    bar_free_ = true;
    ASSERT_TRUE(wait_until([&] { return reports_of(b1["id"]) == 1; }));
    ASSERT_TRUE(wait_until([&] { return !kitchen_lanes_busy(app_.app); }));
    std::future<Status> third = start_cycle();
    ASSERT_EQ(third.wait_for(patience), std::future_status::ready);
    ASSERT_TRUE(wait_until([&] { return reports_of(b2["id"]) == 1; }));
    EXPECT_EQ(last_poll()["stations"], Json::array({1, 2}));
    EXPECT_EQ(bar_printed(), (std::vector<std::uint64_t>{b1["id"], b2["id"]}));
    EXPECT_EQ(grill_printed(), (std::vector<std::uint64_t>{g1["id"], g2["id"], g3["id"]}));
    const auto done = service_->with_shop([](standin::Shop& s) { return s.done; });
    for (const Json& d : done) EXPECT_EQ(d["ok"], true) << d.dump();
}

// A job the service hands out again while its ticket is still at the Bar's printer (the same
// hand-out, a new claim, or filed under another station) is not printed again, and only its first
// hand-out is reported, once, when the printer is done with it.
TEST_F(KitchenLanesTest, JobHandedOutAgainWhilePrintingIsLeftAlone) {
    struct Case {
        std::string name;
        std::string claim;  // "" keeps the first hand-out's claim
        std::uint64_t station;
    };
    const std::vector<Case> cases = {
        {"the same hand-out", "", 2},
        {"a new claim", "claim-again", 2},
        {"under the Grill", "claim-grill", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        bar_free_ = false;
        const Json b = add(2, "B");
        const std::size_t printed_before = bar_printed().size();
        std::future<Status> first = start_cycle();
        ASSERT_TRUE(wait_until([&] { return bar_printed().size() == printed_before + 1; }));
        ASSERT_EQ(first.wait_for(patience), std::future_status::ready);
        const std::string claim = service_->with_shop([&](standin::Shop& s) {
            for (const Json& j : s.jobs) {
                if (j["id"] == b["id"]) return j["_claim"].get<std::string>();
            }
            return std::string();
        });
        Json again = b;
        again["claim"] = c.claim.empty() ? claim : c.claim;
        again["station_id"] = c.station;
        Fault answer{Fault::Mode::answer};
        answer.body = Json{{"shop", "S"}, {"jobs", {again, again}}}.dump();
        answer.times = 1;
        service_->set_fault(prints_path, answer);
        std::future<Status> second = start_cycle();
        ASSERT_EQ(second.wait_for(patience), std::future_status::ready);
        EXPECT_TRUE(second.get().ok());

        bar_free_ = true;
        ASSERT_TRUE(wait_until(
            [&] { return !kitchen_lanes_busy(app_.app) && !done_reports_pending(app_.app); }));
        EXPECT_EQ(bar_printed().size(), printed_before + 1);
        EXPECT_TRUE(grill_printed().empty());
        EXPECT_EQ(reports_sent_for(b["id"].get<std::uint64_t>()), 1u);
        EXPECT_EQ(reports_of(b["id"]), 1u);
    }
}

// A service that keeps handing out the stuck Bar's jobs though it was not asked for them: the
// lane takes so many and no more; the rest are neither printed nor reported, and stay with the
// service for a later hand-out.
TEST_F(KitchenLanesTest, StuckLaneTakesSoManyAndNoMore) {
    const Json b1 = add(2, "B1");
    std::future<Status> first = start_cycle();
    ASSERT_TRUE(wait_until([&] { return bar_printed().size() == 1; }));
    ASSERT_EQ(first.wait_for(patience), std::future_status::ready);

    const std::uint64_t extra = lane_tickets_max + 6;
    Json jobs = Json::array();
    for (std::uint64_t i = 0; i < extra; ++i) {
        jobs.push_back(Json{{"id", 9000 + i},
                            {"claim", "c" + std::to_string(i)},
                            {"station_id", 2},
                            {"station", "Bar"},
                            {"no", i}});
    }
    Fault answer{Fault::Mode::answer};
    answer.body = Json{{"shop", "S"}, {"jobs", jobs}}.dump();
    answer.times = 1;
    service_->set_fault(prints_path, answer);
    std::future<Status> second = start_cycle();
    ASSERT_EQ(second.wait_for(patience), std::future_status::ready) << "the cycle waited";
    EXPECT_TRUE(second.get().ok());
    EXPECT_EQ(bar_printed().size(), 1u);

    bar_free_ = true;
    ASSERT_TRUE(wait_until(
        [&] { return !kitchen_lanes_busy(app_.app) && !done_reports_pending(app_.app); }));
    const auto printed = bar_printed();
    ASSERT_EQ(printed.size(), lane_tickets_max);
    EXPECT_EQ(printed.front(), b1["id"].get<std::uint64_t>());
    for (std::uint64_t i = 0; i < extra; ++i) {
        const bool taken = i + 1 < lane_tickets_max;
        SCOPED_TRACE(i);
        EXPECT_EQ(reports_sent_for(9000 + i), taken ? 1u : 0u);
        if (taken) EXPECT_EQ(printed[i + 1], 9000 + i);
    }
}

}  // namespace
}  // namespace kv
