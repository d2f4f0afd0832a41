// The sign-in round trip against the in-process stand-in service over HTTPS on loopback: `login`
// as the application runs it, next to the bare libcurl request it is built on (the peer).
#include <benchmark/benchmark.h>

#include "session/session.hpp"
#include "standin_rig.hpp"

namespace {

using namespace std::chrono_literals;

struct Rig : kv::bench::StandinRig {
    kv::Result<kv::Json> login(const char* email, const char* password) {
        return run(kv::login(app, email, password, target));
    }
};

Rig& rig() {
    static Rig r;
    return r;
}

void BM_LoginRefused(benchmark::State& state) {
    for (auto _ : state) {
        auto r = rig().login(kv::standin::demo_email, "not-the-password");
        if (!r || (*r)["code"] != "wrong") state.SkipWithError("unexpected answer");
    }
}

void BM_LoginSignedIn(benchmark::State& state) {
    for (auto _ : state) {
        auto r = rig().login(kv::standin::demo_email, kv::standin::demo_password);
        if (!r || (*r)["ok"] != true) state.SkipWithError("not signed in");
    }
}

// The peer: one libcurl POST with a fresh handle, nothing else.
void BM_BareCurlPost(benchmark::State& state) {
    const std::string url = rig().service->base() + "/desktop/api/login";
    const std::string body = R"({"email":"demo@kelvora.test","password":"not-the-password"})";
    for (auto _ : state) {
        if (!kv::bench::bare_curl(url, {"Content-Type: application/json"}, &body)) {
            state.SkipWithError("request failed");
        }
    }
}

}  // namespace

BENCHMARK(BM_BareCurlPost)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoginRefused)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);
BENCHMARK(BM_LoginSignedIn)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Repetitions(9)
    ->ReportAggregatesOnly(true);

BENCHMARK_MAIN();
