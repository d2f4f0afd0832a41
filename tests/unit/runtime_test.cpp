/*
 * Tests the runtime's coroutine tools on small Runtime instances: AsyncLock order and exclusion,
 * with_timeout racing a task against a deadline, OneShot single-value channels, and run_blocking
 * and run_transfer moving work off the calling task. Each test either drives one top-level task to
 * its end with test::run_sync, or spawns tasks and polls shared atomics from the test thread with
 * bounded sleeps. Coroutine lambdas get their state as parameters, because the coroutine frame
 * keeps its parameters while a lambda's captures end with the lambda object. State shared with
 * tasks is atomic or guarded by a mutex, since tasks may run on threads other than the test's.
 */
#include "base/runtime.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include "support/run_sync.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// The first task holds the lock while it spawns twelve contenders one at a time, and waits after
// each until the waiter count has grown by one, so the queue order is fixed as 0, 1, …, 11 before
// any contender can enter.
TEST(AsyncLock, ServesWaitersInArrivalOrder) {
    Runtime rt(2, 1);
    AsyncLock lock;
    std::mutex m;
    std::vector<int> order;
    std::atomic<int> finished = 0;
    constexpr int n = 12;

    // run_sync returns once the outer task ends, and that ending releases its guard, which lets
    // contender 0 in first.
    test::run_sync(rt,
                   [](Runtime& rt, AsyncLock& lock, std::mutex& m, std::vector<int>& order,
                      std::atomic<int>& finished) -> Task<void> {
                       auto held = co_await lock.lock();
                       for (int i = 0; i < n; ++i) {
                           // Coroutine lambdas take what they need as parameters: captures die with
                           // the lambda.
                           rt.spawn([](AsyncLock& lock, std::mutex& m, std::vector<int>& order,
                                       std::atomic<int>& finished, int i) -> Task<void> {
                               // The guard lives to the end of the coroutine, after the sleep, so
                               // the next waiter can enter only when this one has finished.
                               auto g = co_await lock.lock();
                               {
                                   std::lock_guard l(m);
                                   order.push_back(i);
                               }
                               // Give a later arrival every chance to overtake while this one holds
                               // the lock.
                               co_await sleep_for(1ms);
                               ++finished;
                           }(lock, m, order, finished, i));
                           while (lock.waiters() < std::size_t(i + 1)) co_await sleep_for(100us);
                       }
                   }(rt, lock, m, order, finished));  // the first holder's guard is released here

    // Polls for at most 500 × 5 ms, about 2.5 s, before the assertion reports the shortfall.
    for (int i = 0; i < 500 && finished < n; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_EQ(finished, n);
    std::vector<int> expected(n);
    for (int i = 0; i < n; ++i) expected[i] = i;
    // Any contender that overtook an earlier one would show up here as an out-of-order entry.
    EXPECT_EQ(order, expected);
    EXPECT_TRUE(lock.try_lock()) << "free again after the last waiter";
}

// Forty tasks contend for the lock; each raises inside on entry and lowers it before it lets go,
// while most records the highest count seen, so any overlap of two holders would leave most at 2.
TEST(AsyncLock, NeverHeldByTwo) {
    Runtime rt(2, 1);
    AsyncLock lock;
    std::atomic<int> inside = 0, most = 0, finished = 0;
    for (int i = 0; i < 40; ++i) {
        rt.spawn([](AsyncLock& lock, std::atomic<int>& inside, std::atomic<int>& most,
                    std::atomic<int>& finished) -> Task<void> {
            auto g = co_await lock.lock();
            int now = ++inside;
            int seen = most.load();
            // Raises most to now only when now is larger; a failed compare_exchange_weak reloads
            // seen, so the loop ends as soon as most is at least now. With most = 1 and now = 1 it
            // never runs.
            while (now > seen && !most.compare_exchange_weak(seen, now)) {
            }
            // Sleeping while holding the lock widens the window in which a second holder would be
            // caught.
            co_await sleep_for(100us);
            --inside;
            ++finished;
        }(lock, inside, most, finished));
    }
    for (int i = 0; i < 1000 && finished < 40; ++i) std::this_thread::sleep_for(5ms);
    EXPECT_EQ(finished, 40);
    EXPECT_EQ(most, 1);
}

// quick ends after 5 ms, far inside the 5 s limit, so with_timeout hands back its value.
TEST(WithTimeout, DeliversTheOutcomeWhenItComesFirst) {
    Runtime rt(2, 1);
    auto quick = []() -> Task<int> {
        co_await sleep_for(5ms);
        co_return 42;
    };
    auto r = test::run_sync(rt, with_timeout(quick(), 5s));
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, 42);
}

TEST(WithTimeout, GivesUpAtTheDeadlineAndDropsTheLateResult) {
    Runtime rt(2, 1);
    std::atomic<bool> late_done = false;
    auto late = [](std::atomic<bool>& done) -> Task<int> {
        co_await sleep_for(300ms);
        done = true;
        co_return 7;
    };
    // The task needs 300 ms against a 30 ms limit, so the result is empty at about 30 ms.
    auto r = test::run_sync(rt, with_timeout(late(late_done), 30ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(late_done) << "returned at the deadline, not when the task finished";
    // Waits up to 100 × 10 ms for the abandoned task, showing it keeps running after the timeout
    // rather than being stopped.
    for (int i = 0; i < 100 && !late_done; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(late_done) << "the task still ran to its end; its result went nowhere";
}

// The first send is stored and the second is refused with false; receive then returns the stored
// value without waiting.
TEST(OneShot, ValueSentBeforeTheReceiverAsksIsKept) {
    Runtime rt(1, 1);
    auto slot = OneShot<std::string>::make();
    EXPECT_TRUE(slot->send("early"));
    EXPECT_FALSE(slot->send("twice"));
    auto r = test::run_sync(rt, slot->receive(1s));
    EXPECT_EQ(r, std::optional<std::string>("early"));
}

// With no sender the receive times out empty, and a send after that is refused rather than stored
// for nobody.
TEST(OneShot, ValueSentAfterTheTimeOutIsRefused) {
    Runtime rt(1, 1);
    auto slot = OneShot<int>::make();
    auto r = test::run_sync(rt, slot->receive(10ms));
    EXPECT_FALSE(r.has_value());
    EXPECT_FALSE(slot->send(1));
}

TEST(OneShot, ValueSentWhileWaitingWakesTheReceiverAtOnce) {
    Runtime rt(2, 1);
    auto slot = OneShot<int>::make();
    // The sender thread gets its own copy of the slot handle; it sends after 20 ms while receive
    // would wait up to 10 s, so getting 5 shows the send woke the receiver instead of a timeout.
    std::thread sender([slot] {
        std::this_thread::sleep_for(20ms);
        slot->send(5);
    });
    auto r = test::run_sync(rt, slot->receive(10s));
    // Joined before the check so the thread is finished whatever the outcome.
    sender.join();
    EXPECT_EQ(r, std::optional<int>(5));
}

// The task records the id of the thread it runs on, and run_blocking returns the id of the thread
// that ran the lambda; the two must differ.
TEST(RunBlocking, RunsOnThePoolAndReturnsTheValue) {
    Runtime rt(1, 1);
    auto caller = std::make_shared<std::thread::id>();
    auto r = test::run_sync(rt, [](Runtime& rt, std::thread::id& caller) -> Task<std::thread::id> {
        caller = std::this_thread::get_id();
        co_return co_await run_blocking(rt, [] { return std::this_thread::get_id(); });
    }(rt, *caller));
    EXPECT_NE(r, *caller);
}

// stop() must not return while the transfer's callable, and everything it captured, is still being
// destroyed.
TEST(RunTransfer, StopWaitsUntilWhatTheCallHeldIsGone) {
    // A transfer's call object holds its connection: freed after stop() returned, it could run
    // while the process is already tearing down the TLS library at exit.
    struct SlowToLetGo {
        // Shared with the test, so the flag can still be read after the object that sets it is
        // gone.
        std::shared_ptr<std::atomic<bool>> gone;
        ~SlowToLetGo() {
            if (!gone) return;  // a moved-from copy
            // The delay makes a late destructor visible: had stop() returned before it finished,
            // gone would still be false at the final check.
            std::this_thread::sleep_for(200ms);
            *gone = true;
        }
        SlowToLetGo(std::shared_ptr<std::atomic<bool>> g) : gone(std::move(g)) {}
        // Declaring a move constructor deletes the implicit copy constructor, so the value can
        // only be moved; the source is left with an empty gone, so its destructor returns at once.
        SlowToLetGo(SlowToLetGo&& o) noexcept : gone(std::move(o.gone)) {}
    };
    auto gone = std::make_shared<std::atomic<bool>>(false);
    Runtime rt(1, 1);
    // The value is a coroutine parameter, so the frame owns it until it is moved into the
    // callable.
    const int r = test::run_sync(rt, [](Runtime& rt, SlowToLetGo held) -> Task<int> {
        auto call = [held = std::move(held)] { return 7; };  // named: see run_on
        co_return co_await run_transfer(rt, std::move(call));
    }(rt, SlowToLetGo(gone)));
    EXPECT_EQ(r, 7);
    rt.stop();
    EXPECT_TRUE(*gone);
}

}  // namespace
}  // namespace kv
