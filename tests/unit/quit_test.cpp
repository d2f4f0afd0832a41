// Quitting while kitchen tickets wait for the ticket window: the app is assembled as the entry
// routine assembles it (runtime, then shell, then app, so the app goes first), one ticket holds
// the window, another waits for its turn, and the end runs in the entry routine's order. Every
// task must be gone, its turn of the lock given back, while the app still lives; under
// AddressSanitizer a turn given back later is a use of freed memory.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "kot/ticket.hpp"
#include "shell/app.hpp"
#include "shell/lifecycle.hpp"
#include "support/recording_shell.hpp"
#include "support/test_app.hpp"

namespace kv {
namespace {

using namespace std::chrono_literals;

// A ticket as the kitchen prints one, its outcome dropped.
Task<void> ticket(App& app, int no) {
    Json job = Json::object();
    job["no"] = no;
    Status printed = co_await print_ticket(app, std::move(job), std::string("Kitchen1"));
    (void)printed;
}

bool wait_until(const std::function<bool()>& done) {
    for (int i = 0; i < 4000; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(1ms);
    }
    return done();
}

TEST(Quit, TicketsWaitingForTheWindowGoWhileTheAppLives) {
    struct Case {
        std::string name;
        // Where the ticket holding the window waits: for the page's answer (a timer and the
        // answer channel the app keeps), or for the UI thread to make its window.
        bool page_asked;
    };
    for (const Case& c :
         std::vector<Case>{{"waiting for the page", true}, {"waiting for the UI thread", false}}) {
        SCOPED_TRACE(c.name);
        const std::filesystem::path dir = test::make_temp_dir();
        {
            Runtime runtime{2, 2};
            test::RecordingShell shell;
            // On the heap, so that AddressSanitizer sees any use of it once it is gone.
            std::unique_ptr<App> owned(
                new App{shell, runtime, Folders{dir / "config", dir / "state"}});
            App& app = *owned;
            app.service.base = "https://127.0.0.1:1";

            // The page never answers: the first ticket keeps the window, asking again and again.
            runtime.spawn(ticket(app, 1));
            ASSERT_TRUE(wait_until([&] { return shell.pending_ui() > 0; }));
            if (c.page_asked) {
                ASSERT_TRUE(shell.run_ui_until([&] { return !shell.scripts.empty(); }));
                ASSERT_TRUE(wait_until(
                    [&] { return app.kot->with([](Kot& k) { return bool(k.answered); }); }));
            }
            runtime.spawn(ticket(app, 2));
            ASSERT_TRUE(wait_until([&] { return app.ticket_lock.waiters() == 1; }));

            end_background_work(app);

            EXPECT_EQ(app.ticket_lock.waiters(), 0u);
            if (app.ticket_lock.try_lock()) {
                app.ticket_lock.unlock();
            } else {
                ADD_FAILURE() << "a task that is gone still holds the window";
            }
            EXPECT_FALSE(app.kot->with([](Kot& k) { return bool(k.answered); }));
            EXPECT_EQ(shell.pending_ui(), 0u);
            // The app goes first, then the shell, then the runtime, as in the entry routine.
            owned.reset();
        }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
}

}  // namespace
}  // namespace kv
