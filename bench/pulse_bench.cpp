// The order pulse's own cost per cycle, signed in with no new orders (what it does every 15 s all
// day): `pulse_once` against the in-process stand-in, next to the bare libcurl GET it is built on.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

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

size_t keep(char* d, size_t s, size_t n, void* out) {
    static_cast<std::string*>(out)->append(d, s * n);
    return s * n;
}

// The peer: one GET with a fresh handle and the same headers, nothing else.
void BM_BareCurlGet(benchmark::State& state) {
    const std::string url = rig().service->base() + "/desktop/api/pulse?o=1&r=0&c=0";
    const std::string ca(kv::config::standin_ca_file);
    for (auto _ : state) {
        CURL* c = curl_easy_init();
        std::string out;
        curl_slist* h =
            curl_slist_append(nullptr, (std::string("Authorization: Bearer ") + token).c_str());
        h = curl_slist_append(h, "Accept: application/json");
        curl_easy_setopt(c, CURLOPT_URL, url.c_str());
        curl_easy_setopt(c, CURLOPT_CAINFO, ca.c_str());
        curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, keep);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
        if (curl_easy_perform(c) != CURLE_OK) state.SkipWithError("request failed");
        curl_slist_free_all(h);
        curl_easy_cleanup(c);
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
