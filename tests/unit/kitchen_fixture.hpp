// What the kitchen loop's unit tests share: the stand-in service over real HTTPS, a clock the test
// moves by hand and a printer that records what it was asked to print. Each test file includes it
// once, inside its own anonymous namespace.
#pragma once

#include <gtest/gtest.h>

#include "kot/kitchen_loop.hpp"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/config.hpp"
#include "kot/done_reports.hpp"
#include "kot/journal.hpp"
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
        env_.print = [this](App&, Json job, std::string printer,
                            SpoolJobStarted started) -> Task<Status> {
            Status outcome;
            std::function<void(App&)> during;
            {
                std::lock_guard lock(print_mutex_);
                // Each copy goes out as a spooler job of its own.
                if (started) started(SpoolJob{next_spool_job_++, {}, printer, "Kelvora ticket", 0});
                printed_.push_back({job, printer});
                if (print_outcome_) outcome = print_outcome_(job);
                during = during_print_;
            }
            if (during) during(app_.app);
            co_return outcome;
        };
    }
    void TearDown() override { app_.runtime.stop(); }

    void sign_in(std::optional<std::string> t) {
        app_.app.alerts->with([&](Alerts& a) { a.link_token = std::move(t); });
    }
    void save(const PrintCfg& cfg) { ASSERT_TRUE(save_print_cfg(app_.app, cfg).ok()); }

    // One cycle, then its done reports: they go out on a task of their own.
    Status cycle() {
        Status r = cycle_only();
        drain_reports();
        return r;
    }
    // One cycle and the printing it started: the stations' lanes print on after the cycle.
    Status cycle_only() {
        Status r = test::run_sync(app_.runtime, kitchen_cycle(app_.app, env_));
        drain_lanes();
        return r;
    }
    void drain_lanes() {
        for (int i = 0; i < 2000 && kitchen_lanes_busy(app_.app); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(kitchen_lanes_busy(app_.app)) << "tickets still printing";
    }
    void drain_reports() {
        for (int i = 0; i < 2000 && done_reports_pending(app_.app); ++i) {
            std::this_thread::sleep_for(5ms);
        }
        ASSERT_FALSE(done_reports_pending(app_.app)) << "done reports still waiting";
    }
    // The done reports the service received, in order, as (path, body).
    std::vector<std::pair<std::string, std::string>> reports_sent() {
        std::vector<std::pair<std::string, std::string>> out;
        for (const auto& r : service_->received()) {
            if (r.path.find("/done") != std::string::npos) out.emplace_back(r.path, r.body);
        }
        return out;
    }
    std::filesystem::path journal() { return journal_path(app_.app); }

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
    std::function<void(App&)> during_print_;  // runs inside every print, outside its lock
    int next_spool_job_ = 500;
};

}  // namespace
}  // namespace kv
