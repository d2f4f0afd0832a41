// The completion slot every silent print reports through, and the awaited form the test receipt
// and kitchen tickets wait on: outcome, time-out with a late outcome, and a completion that was
// dropped unrun.
#include "printing/silent_print.hpp"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "platform/completion_slot.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

TEST(CompletionSlot, RunsOnceWithTheFirstOutcome) {
    std::vector<std::string> seen;
    auto slot = CompletionSlot<PrintOutcome>::make(
        [&seen](PrintOutcome o) { seen.push_back(o ? "ok" : o.error()); });
    EXPECT_TRUE(slot->pending());
    EXPECT_TRUE(slot->complete(err("print status 1")));
    EXPECT_FALSE(slot->pending());
    // The late party finds it empty: its outcome is dropped.
    EXPECT_FALSE(slot->complete({}));
    EXPECT_EQ(seen, std::vector<std::string>{"print status 1"});
}

// Many parties at once, from many threads: exactly one runs the action.
TEST(CompletionSlot, RaceHasOneWinner) {
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> runs{0};
        auto slot = CompletionSlot<PrintOutcome>::make([&runs](PrintOutcome) { ++runs; });
        std::atomic<int> winners{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) {
            threads.emplace_back([&] {
                if (slot->complete({})) ++winners;
            });
        }
        for (auto& th : threads) th.join();
        ASSERT_EQ(runs.load(), 1);
        ASSERT_EQ(winners.load(), 1);
    }
}

// When the last holder lets go, an action that never ran is destroyed unrun, and with it
// whatever it held; one that ran has already let go of it.
TEST(CompletionSlot, DroppedUnrunReleasesTheAction) {
    auto witness = std::make_shared<int>(0);
    std::weak_ptr<int> watch = witness;
    bool ran = false;
    {
        auto slot = CompletionSlot<PrintOutcome>::make(
            [held = std::move(witness), &ran](PrintOutcome) { ran = true; });
        auto other_holder = slot;
        slot.reset();
        EXPECT_FALSE(watch.expired());  // someone still holds the slot
    }
    EXPECT_TRUE(watch.expired());
    EXPECT_FALSE(ran);
}

// The action may reach back into its own slot (a handler that completes twice): no deadlock.
TEST(CompletionSlot, ActionMayTouchItsSlot) {
    std::shared_ptr<CompletionSlot<PrintOutcome>> slot;
    int runs = 0;
    slot = CompletionSlot<PrintOutcome>::make([&](PrintOutcome) {
        ++runs;
        EXPECT_FALSE(slot->complete({}));
    });
    EXPECT_TRUE(slot->complete({}));
    EXPECT_EQ(runs, 1);
}

// Runs print_and_wait on the runtime while this thread plays the UI thread, as the real shell
// delivers print outcomes there.
Status wait_for_print(test::TestApp& t, Clock::duration limit,
                      const std::function<void()>& ui_step = {}) {
    std::promise<Status> done;
    auto result = done.get_future();
    asio::co_spawn(t.runtime.io(), print_and_wait(t.app, "main", "Counter-1", limit),
                   [&done](std::exception_ptr e, Status s) {
                       if (e) {
                           done.set_value(err("exception"));
                       } else {
                           done.set_value(std::move(s));
                       }
                   });
    bool stepped = false;
    while (result.wait_for(1ms) != std::future_status::ready) {
        t.shell.drain_ui();
        if (ui_step && !stepped && !t.shell.held_prints.empty()) {
            ui_step();
            stepped = true;
        }
    }
    return result.get();
}

struct Awaited {
    const char* what;
    bool hold;
    Status outcome;
    std::string expected;  // "" is success
};

TEST(PrintAndWait, ReturnsWhatThePrinterSaid) {
    const std::vector<Awaited> table = {
        {"printed", false, {}, ""},
        {"platform failure", false, err("Printer not found"), "Printer not found"},
        {"printer unavailable", false, err("print status 1"), "print status 1"},
    };
    for (const auto& c : table) {
        SCOPED_TRACE(c.what);
        test::TestApp t;
        WindowSpec desc;
        desc.label = "main";
        ASSERT_TRUE(t.shell.create_window(desc).ok());
        t.shell.print_outcome = c.outcome;
        Status got = wait_for_print(t, 60s);
        EXPECT_EQ(got ? "" : got.error(), c.expected);
        EXPECT_EQ(t.shell.silent_prints.size(), 1u);
    }
}

TEST(PrintAndWait, NoWindowIsAFailureNotAWait) {
    test::TestApp t;
    Status got = wait_for_print(t, 60s);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no window \"main\"");
}

// The printer never answers within the limit; the print could only have started within the
// first third of the wait.
TEST(PrintAndWait, TimesOutAndDropsTheLateOutcome) {
    test::TestApp t;
    WindowSpec desc;
    desc.label = "main";
    ASSERT_TRUE(t.shell.create_window(desc).ok());
    t.shell.hold_prints = true;
    const auto asked = Clock::now();
    Status got = wait_for_print(t, 300ms);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "no answer from the printer");
    ASSERT_EQ(t.shell.held_prints.size(), 1u);
    ASSERT_TRUE(t.shell.print_options[0].start_by.has_value());
    EXPECT_LT(*t.shell.print_options[0].start_by, asked + 200ms);
    EXPECT_GT(*t.shell.print_options[0].start_by, asked);
    t.shell.held_prints[0]({});  // late: dropped
    t.shell.held_prints.clear();
    EXPECT_EQ(t.shell.drain_ui(), 0);
}

// The answer of a print given up on, when it finally comes, is nobody's: not even that of the
// next print, which is waiting for its own printer at that moment.
TEST(PrintAndWait, ALateOutcomeIsNotTheNextPrintsOutcome) {
    test::TestApp t;
    WindowSpec desc;
    desc.label = "main";
    ASSERT_TRUE(t.shell.create_window(desc).ok());
    t.shell.hold_prints = true;
    ASSERT_EQ(wait_for_print(t, 200ms).error(), "no answer from the printer");
    ASSERT_EQ(t.shell.held_prints.size(), 1u);

    std::promise<Status> done;
    auto result = done.get_future();
    asio::co_spawn(t.runtime.io(), print_and_wait(t.app, "main", "Counter-1", 60s),
                   [&done](std::exception_ptr e, Status s) {
                       done.set_value(e ? Status(err("exception")) : std::move(s));
                   });
    ASSERT_TRUE(t.shell.run_ui_until([&] { return t.shell.held_prints.size() == 2; }));
    t.shell.held_prints[0]({});  // the first printer answers at last: success, too late
    t.shell.drain_ui();
    EXPECT_NE(result.wait_for(100ms), std::future_status::ready) << "took the late outcome";
    t.shell.held_prints[1](err("paper out"));
    ASSERT_TRUE(
        t.shell.run_ui_until([&] { return result.wait_for(0s) == std::future_status::ready; }));
    const Status second = result.get();
    ASSERT_FALSE(second.ok());
    EXPECT_EQ(second.error(), "paper out");
    t.shell.held_prints.clear();
}

// The shell lets go of the completion without running it (its window went away mid-print): the
// waiter hears "cancelled" then, not "no answer" after the whole limit.
TEST(PrintAndWait, CompletionDroppedUnrunIsCancelled) {
    test::TestApp t;
    WindowSpec desc;
    desc.label = "main";
    ASSERT_TRUE(t.shell.create_window(desc).ok());
    t.shell.hold_prints = true;
    Status got = wait_for_print(t, 120s, [&] { t.shell.held_prints.clear(); });
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), "cancelled");
}

}  // namespace
}  // namespace kv
