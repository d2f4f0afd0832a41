/*
 * Checks that listing installed printers and spooling raw bytes each reach the shell's recording
 * printers only from a blocking-pool thread, and that the job arrives at the named printer with
 * its bytes unchanged; the run helper drives each task on the runtime and blocks the test thread
 * until it yields a result.
 */
#include "printing/spool.hpp"

#include <atomic>
#include <future>

#include <gtest/gtest.h>

#include "shell/app.hpp"
#include "support/recording_shell.hpp"

namespace kv {
namespace {

template <class T>
T run(Runtime& rt, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    // The wrapper coroutine takes the task and promise by value, so both live as long as the
    // spawned coroutine.
    rt.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), promise));
    return future.get();
}

TEST(Spool, SpoolerCallsRunOnTheBlockingPoolOnly) {
    test::RecordingShell shell;
    Runtime rt(2, 2);
    App app{shell, rt, Folders{}};
    std::atomic<int> calls = 0;
    std::atomic<int> off_pool = 0;
    shell.recording_printers.printers = {"A-Printer", "b"};
    shell.recording_printers.on_call = [&] {
        ++calls;
        // Any call made off the blocking pool is counted here; the test expects none.
        if (!rt.blocking_pool().get_executor().running_in_this_thread()) ++off_pool;
    };

    EXPECT_EQ(run(rt, list_installed_printers(app)), (std::vector<std::string>{"A-Printer", "b"}));
    const Status s = run(rt, spool_raw(app, "A-Printer", {0x1b, 0x40, 0x00, 0xff}));
    EXPECT_TRUE(s.ok());
    // Two calls: one from the listing and one from the spool.
    EXPECT_EQ(calls, 2);
    EXPECT_EQ(off_pool, 0);
    ASSERT_EQ(shell.recording_printers.jobs.size(), 1u);
    EXPECT_EQ(shell.recording_printers.jobs[0].first, "A-Printer");
    EXPECT_EQ(shell.recording_printers.jobs[0].second,
              (std::vector<std::uint8_t>{0x1b, 0x40, 0x00, 0xff}));
}

}  // namespace
}  // namespace kv
