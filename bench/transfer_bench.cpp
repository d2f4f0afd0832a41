// How service calls are run: a thread of their own per transfer (run_transfer) next to the shared
// blocking pool (run_blocking, the peer), for an empty call; and a sign-in while more calls hang
// than the pool has threads.
#include <benchmark/benchmark.h>

#include <future>
#include <vector>

#include "session/session.hpp"
#include "standin_rig.hpp"

namespace {

using namespace std::chrono_literals;

kv::bench::StandinRig& rig() {
    static kv::bench::StandinRig r;
    return r;
}

kv::Task<int> pool_hop(kv::Runtime& rt) {
    auto f = [] { return 1; };
    co_return co_await kv::run_blocking(rt, std::move(f));
}

kv::Task<int> own_thread_hop(kv::Runtime& rt) {
    auto f = [] { return 1; };
    co_return co_await kv::run_transfer(rt, std::move(f));
}

void BM_EmptyCallOnThePool(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rig().run(pool_hop(rig().runtime)));
}

void BM_EmptyCallOnItsOwnThread(benchmark::State& state) {
    for (auto _ : state) benchmark::DoNotOptimize(rig().run(own_thread_hop(rig().runtime)));
}

// Sign-ins while `range(0)` calls hang on a service that never answers them. Run once: the
// stand-in holds a stalled answer's thread for as long as it runs.
void BM_LoginWhileCallsHang(benchmark::State& state) {
    auto& r = rig();
    kv::standin::Fault stall;
    stall.mode = kv::standin::Fault::Mode::stall;
    r.service->set_fault("/hang", stall);
    kv::ServiceTarget patient = r.target;
    patient.deadline = 600s;
    patient.stall_time = 600s;
    std::vector<std::future<void>> hung;
    for (int i = 0; i < state.range(0); ++i) {
        auto p = std::make_shared<std::promise<void>>();
        hung.push_back(p->get_future());
        r.runtime.spawn([](kv::App& app, kv::ServiceTarget t,
                           std::shared_ptr<std::promise<void>> p) -> kv::Task<void> {
            auto client =
                std::make_shared<kv::ServiceClient>(std::move(kv::service_client(t).value()));
            auto call = [client, url = t.base + "/hang"] { return client->get(url); };
            (void)co_await kv::run_transfer(app.runtime, std::move(call));
            p->set_value();
        }(r.app, patient, p));
    }
    while (r.service->received("/hang").size() < std::size_t(state.range(0))) {
        std::this_thread::sleep_for(1ms);
    }
    for (auto _ : state) {
        auto a = r.run(kv::login(r.app, kv::standin::demo_email, "not-the-password", r.target));
        if (!a || (*a)["code"] != "wrong") state.SkipWithError("unexpected answer");
    }
    kv::cancel_service_transfers();
    for (auto& h : hung) h.wait();
    kv::resume_service_transfers();
    r.service->clear_faults();
    r.service->clear_received();
}

}  // namespace

BENCHMARK(BM_EmptyCallOnThePool)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_EmptyCallOnItsOwnThread)
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime()
    ->Repetitions(5)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoginWhileCallsHang)
    ->Arg(0)
    ->Arg(6)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(50);

BENCHMARK_MAIN();
