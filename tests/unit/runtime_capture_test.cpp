// GCC 12 destroys a lambda that is a temporary of a full-expression holding a co_await twice. The
// runtime helpers keep their own lambdas out of such expressions; this checks that whatever a
// caller's function captured is destroyed exactly once on every road through them.
#include <atomic>
#include <chrono>
#include <future>

#include <gtest/gtest.h>

#include "base/runtime.hpp"
#include "shell/app.hpp"
#include "support/recording_shell.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

struct Probe {
    static inline std::atomic<int> live = 0;
    Probe() { ++live; }
    Probe(const Probe&) { ++live; }
    Probe(Probe&&) noexcept { ++live; }
    ~Probe() { --live; }
};

TEST(RuntimeHelpers, CapturedValuesAreDestroyedExactlyOnce) {
    test::RecordingShell shell;
    Runtime rt(2, 2);
    App app{shell, rt, Folders{}};
    std::promise<int> result;
    {
        Probe probe;
        auto body = [&]() -> Task<void> {
            auto blocking = [probe] { return 1; };
            const int a = co_await run_blocking(rt, std::move(blocking));
            auto ui = [probe] { return 2; };
            const int b = co_await on_ui(app, std::move(ui));
            auto ui_void = [probe] {};
            co_await on_ui(app, std::move(ui_void));
            auto slot = OneShot<int>::make();
            slot->send(3);
            const auto c = co_await slot->receive(5s);
            auto late = OneShot<int>::make();
            const auto d = co_await late->receive(1ms);
            result.set_value(a + b + c.value_or(0) + d.value_or(100));
        };
        rt.spawn(body());
        auto done = result.get_future();
        ASSERT_TRUE(shell.run_ui_until(
            [&] { return done.wait_for(0ms) == std::future_status::ready; }, 10000));
        EXPECT_EQ(done.get(), 106);
    }
    rt.stop();
    EXPECT_EQ(Probe::live, 0);
}

}  // namespace
}  // namespace kv
