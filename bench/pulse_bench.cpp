// The order pulse's own cost per cycle, signed in with no new orders (what it does every 15 s all
// day): `pulse_once` against the in-process stand-in, next to the bare libcurl GET it is built on.
#include <benchmark/benchmark.h>

#include "alerts/pulse.hpp"
#include "standin_rig.hpp"

namespace {

constexpr const char* token = "BENCHaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

struct Rig : kv::bench::StandinRig {
    Rig() {
        service->with_shop([](kv::standin::Shop& shop) {
            shop.tokens.emplace_back(token, 0);
            shop.orders.push_back({{"id", shop.next_id++}, {"bn", "অর্ডার"}, {"en", "Order"}});
        });
        app.alerts->with([](kv::Alerts& a) { a.link_token = token; });
        (void)run(kv::pulse_once(app, target));  // the hand-over's pulse: sets the cursors
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_PulseNoNewOrders(benchmark::State& state) {
    for (auto _ : state) {
        auto r = rig().run(kv::pulse_once(rig().app, rig().target));
        if (!r) state.SkipWithError(r.error().c_str());
    }
    if (!rig().shell.notifications.empty()) state.SkipWithError("announced an old order");
}

// The peer: one GET with a fresh handle and the same headers, nothing else.
void BM_BareCurlGet(benchmark::State& state) {
    const std::string url = rig().service->base() + "/desktop/api/pulse?o=1&r=0&c=0";
    const std::vector<std::string> headers = {std::string("Authorization: Bearer ") + token,
                                              "Accept: application/json"};
    for (auto _ : state) {
        if (!kv::bench::bare_curl(url, headers)) state.SkipWithError("request failed");
    }
}

}  // namespace

BENCHMARK(BM_BareCurlGet)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_PulseNoNewOrders)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
