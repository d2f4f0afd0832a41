/*
 * Checks that change_print_cfg runs concurrent changes on one App one after another, hands back
 * the callback's value or error, and saves nothing when the callback fails. Each change is spawned
 * on the fixture's Runtime through start. The test thread then waits on the futures, so the file
 * is read only after every change has finished.
 */
#include "printing/print_cfg_change.hpp"

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "support/recording_shell.hpp"
#include "support/temp_dir.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;
using test::TempDir;

// Turns a Task into a std::future that plain test code can wait on. The wrapper is a lambda
// coroutine without captures that is called at once, so the task and promise are parameters owned
// by the coroutine frame and outlive this function's return.
template <class T>
std::future<T> start(Runtime& rt, Task<T> task) {
    auto promise = std::make_shared<std::promise<T>>();
    auto future = promise->get_future();
    rt.spawn([](Task<T> t, std::shared_ptr<std::promise<T>> p) -> Task<void> {
        p->set_value(co_await std::move(t));
    }(std::move(task), promise));
    return future;
}

// Fields are built in declaration order, so the folder and shell exist before the App that uses
// them.
struct Fixture {
    TempDir dir;
    test::RecordingShell shell;
    Runtime rt{2, 4};
    App app{shell, rt, Folders{dir / "config", dir / "state"}};
};

TEST(ChangePrintCfg, OverlappingChangesBothSurvive) {
    Fixture f;
    // The first change holds the settings it read for a while; the second one starts meanwhile.
    // Without one lock around load, change and save, the later save would write back a file
    // that misses the other change.
    auto slow = start(f.rt, change_print_cfg(f.app, [](PrintCfg& c) -> Status {
                          std::this_thread::sleep_for(150ms);
                          c.receipt = "Receipt";
                          return {};
                      }));
    // Gives the slow change a head start, so it has read the settings and is in its 150 ms sleep
    // when the quick change begins.
    std::this_thread::sleep_for(30ms);
    auto quick = start(f.rt, change_print_cfg(f.app, [](PrintCfg& c) -> Status {
                           c.raw.insert("Kitchen");
                           c.shop = 7;
                           c.stations["1"] = "Kitchen";
                           return {};
                       }));
    ASSERT_TRUE(slow.get().ok());
    ASSERT_TRUE(quick.get().ok());
    // A lost update would leave either receipt or shop, stations and raw at their defaults.
    PrintCfg expected;
    expected.receipt = "Receipt";
    expected.shop = 7;
    expected.stations = {{"1", "Kitchen"}};
    expected.raw = {"Kitchen"};
    EXPECT_EQ(load_print_cfg(f.app), expected);
}

TEST(ChangePrintCfg, ManyConcurrentChangesAllLand) {
    Fixture f;
    std::vector<std::future<Result<int>>> all;
    for (int i = 0; i < 20; ++i) {
        // Each change adds its own station id and returns its index, which also shows that the
        // callback's value reaches the caller.
        all.push_back(start(f.rt, change_print_cfg(f.app, [i](PrintCfg& c) -> Result<int> {
                                c.stations[std::to_string(i)] = "P" + std::to_string(i);
                                return i;
                            })));
    }
    for (int i = 0; i < 20; ++i) {
        auto r = all[i].get();
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(*r, i);
    }
    // All twenty ids, "0" to "19", must be present, so no change overwrote another.
    EXPECT_EQ(load_print_cfg(f.app).stations.size(), 20u);
}

TEST(ChangePrintCfg, AFailedChangeSavesNothingAndSaveErrorsComeBack) {
    Fixture f;
    auto refused = start(f.rt, change_print_cfg(f.app, [](PrintCfg& c) -> Status {
                             c.receipt = "Ghost";
                             return err("printer not installed: Ghost");
                         }));
    EXPECT_EQ(refused.get().error(), "printer not installed: Ghost");
    // The callback set receipt before failing, yet no file exists.
    EXPECT_FALSE(std::filesystem::exists(f.dir / "config" / "printer.json"));

    // A plain file stands where the config folder's parent should be, so creating the folder fails
    // and the error must come back as text.
    test::write_file(f.dir / "config-blocker", "x");
    App blocked{f.shell, f.rt, Folders{f.dir / "config-blocker" / "sub", f.dir / "state"}};
    auto failed =
        start(f.rt, change_print_cfg(blocked, [](PrintCfg&) -> Result<int> { return 1; }));
    EXPECT_EQ(failed.get().error(), "Not a directory (os error 20)");
}

}  // namespace
}  // namespace kv
