/*
 * Runs the self-update loop on the app's runtime. After a first wait it clears leftovers once,
 * then repeats a cycle and a sleep for ever. A cycle reads the shared pending update under its
 * guard. If nothing is waiting, it checks that this copy may update itself, builds an updater, and
 * checks and downloads on the transfer pool. The download is stored back under the guard, and the
 * cycle then asks the user. Two process-wide atomic flags keep the question from opening twice and
 * the refusal reason to one log line per process.
 */
#include "update/update_task.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

#include "alerts/indicator.hpp"
#include "base/config.hpp"
#include "printing/log.hpp"
#include "shell/app.hpp"
#include "update/install.hpp"

namespace kv {

// Cleared at the very start of the answer callback, for either answer, before any install work
// begins.
std::atomic<bool> update_prompt_open{false};
std::atomic<bool> update_refusal_logged{false};

namespace {

void log_line(App& app, std::string_view message) {
    append_log(app, update_log, message);
}

// Test builds may be told to wait less ("FIRST,EVERY" in seconds), so that the end-to-end tests
// see more than one cycle; a release build always keeps the real waits.
std::pair<Clock::duration, Clock::duration> update_waits() {
    // These defaults stand whenever the variable is absent or malformed, so a bad value never
    // stops the task.
    std::pair<Clock::duration, Clock::duration> waits{update_first_wait, update_interval};
    if constexpr (!config::is_release) {
        const char* text = std::getenv("KV_TEST_UPDATE_WAITS");
        if (!text) return waits;
        char* end = nullptr;
        const long first = std::strtol(text, &end, 10);
        // "5,60" gives a 5 s first wait and 60 s after that, while "5" stops here because no comma
        // follows the first number.
        if (end == text || *end != ',') return waits;
        const char* second = end + 1;
        const long every = std::strtol(second, &end, 10);
        // Rejected: "5,60x" (trailing text), "-1,60" (negative first wait) and "5,0" (a zero
        // interval that would make the loop spin). "0,60" is allowed and runs the first cycle at
        // once.
        if (end == second || *end != '\0' || first < 0 || every < 1) return waits;
        waits = {std::chrono::seconds(first), std::chrono::seconds(every)};
    }
    return waits;
}

}  // namespace

std::string update_notice_text(const std::string& version) {
    return "নতুন সংস্করণ " + version + " প্রস্তুত — আপডেট করুন। / Update ready: Kelvora " + version + ".";
}

std::string update_question_title() {
    return "Kelvora — আপডেট / Update";
}

std::string update_question_text(const std::string& version) {
    return "Kelvora-এর নতুন সংস্করণ " + version +
           " প্রস্তুত। এখনই আপডেট করবেন? (১ মিনিটও লাগে না)\n"
           "(Yes = এখনই; No = পরে — ২ ঘণ্টা পরে আবার মনে করিয়ে দেব, অ্যাপ বন্ধ করলেও নিজেই বসে "
           "যাবে)\n"
           "\n"
           "A new version of Kelvora (" +
           version +
           ") is ready. Update now? (takes less than a minute)\n"
           "(No = later: we remind you again in 2 hours; it also installs when you close the app)";
}

void ask_to_update(App& app, UpdaterSettings settings) {
    // Only the version string is copied out of the guarded state, so the guard is not held while
    // the notice and question are shown.
    const std::optional<std::string> version =
        app.pending_update->with([](PendingUpdate& p) -> std::optional<std::string> {
            if (!p.update) return std::nullopt;
            return p.update->descriptor.version;
        });
    if (!version) return;
    // This comes after the version check, so a call with no waiting update leaves the flag
    // untouched.
    if (update_prompt_open.exchange(true)) return;  // the question is still on screen

    log_line(app, "asking for " + *version);
    notify(app, std::string(config::product_name), update_notice_text(*version));
    // Captures `app` by reference, so the App must outlive the answer.
    auto answered = [&app, settings = std::move(settings)](bool yes) {
        update_prompt_open.store(false);
        if (yes) {
            log_line(app, "answer: now");
            // Unpacking and flushing a whole version takes a while: the window stays responsive
            // meanwhile, and the restart comes back to the UI thread.
            app.runtime.spawn([](App& app, UpdaterSettings settings) -> Task<void> {
                auto install = [&app, settings] { install_pending_update(app, true, settings); };
                co_await run_blocking(app.runtime, std::move(install));
            }(app, settings));
        } else {
            log_line(app, "answer: later");
        }
    };
    app.shell.ask_yes_no(update_question_title(), update_question_text(*version),
                         std::move(answered));
}

void ask_to_update(App& app) {
    ask_to_update(app, update_settings(app));
}

Task<void> update_cycle(App& app, UpdaterSettings settings) {
    const bool waiting =
        app.pending_update->with([](PendingUpdate& p) { return p.update.has_value(); });
    // While an update waits, nothing new is fetched, even if a newer one appeared meanwhile.
    if (!waiting) {
        // Every cycle repeats this check, but only the first refusal in the process reaches the
        // log; later ones return silently.
        if (auto can = can_update_itself(settings); !can) {
            if (!update_refusal_logged.exchange(true)) log_line(app, "error: " + can.error());
            co_return;
        }
        log_line(app, "check");
        auto made = make_updater(settings);
        if (!made) {
            log_line(app, "error: " + made.error());
            co_return;
        }
        // Shared ownership keeps the updater alive for both the check and the download lambdas
        // across their awaits on another pool.
        std::shared_ptr<Updater> updater = std::move(*made);
        auto check = [updater] { return updater->check(); };
        auto found = co_await run_transfer(app.runtime, std::move(check));
        // `found` holds either an error, an empty optional (nothing newer), or the offer.
        if (!found) {
            log_line(app, "error: " + found.error());
            co_return;
        }
        if (!*found) {
            log_line(app, "up to date");
            co_return;
        }
        log_line(app, "found " + (*found)->version);
        // The offer is copied into the lambda, so the download does not depend on `found` staying
        // alive.
        auto fetch = [updater, offer = **found] { return updater->download(offer); };
        auto downloaded = co_await run_transfer(app.runtime, std::move(fetch));
        if (!downloaded) {
            log_line(app, "error: " + downloaded.error());
            co_return;
        }
        log_line(app, "downloaded " + std::to_string(downloaded->size) + " bytes");
        // Once stored, later cycles skip checking and fetching until the pending update is
        // cleared.
        app.pending_update->with([&](PendingUpdate& p) { p.update = *downloaded; });
    }
    // Reached on every cycle while an update waits, so an unanswered or declined update is asked
    // about again each interval.
    ask_to_update(app, std::move(settings));
}

Task<void> update_cycle(App& app) {
    co_await update_cycle(app, update_settings(app));
}

Task<void> prepare_updates(App& app, UpdaterSettings settings) {
    auto clear = [settings = std::move(settings)] { remove_update_leftovers(settings); };
    co_await run_blocking(app.runtime, std::move(clear));
}

void start_update_task(App& app) {
    // Resolved at compile time: without the updater, nothing is spawned.
    if constexpr (!config::updater_enabled) return;
    const auto [first, every] = update_waits();
    app.runtime.spawn([](App& app, Clock::duration first, Clock::duration every) -> Task<void> {
        co_await sleep_for(first);
        // Nothing waits and nothing installs before the first cycle: the one safe moment.
        co_await prepare_updates(app, update_settings(app));
        for (;;) {
            co_await update_cycle(app);
            co_await sleep_for(every);
        }
    }(app, first, every));
}

}  // namespace kv
