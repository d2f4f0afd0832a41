// The update task: a check 20 seconds after start and then every two hours, the download of a
// newer version, and the question whether to install it now. Every step goes to update.log.
#pragma once

#include <atomic>
#include <string>

#include "base/runtime.hpp"
#include "update/engine.hpp"

namespace kv {

struct App;

// Set while the update question is on screen, so that no second one opens. Changed only by an
// atomic exchange (set) and an atomic store (clear).
extern std::atomic<bool> update_prompt_open;
// Set once this process has said why it cannot update itself: it says so once per start.
extern std::atomic<bool> update_refusal_logged;

inline constexpr auto update_first_wait = std::chrono::seconds(20);
inline constexpr auto update_interval = std::chrono::seconds(7200);

// Starts the task on the runtime; a build without the updater starts nothing.
void start_update_task(App& app);

// One check-or-ask cycle: checks and downloads unless an update waits already, then asks. A copy
// that cannot install updates (not a per-user install) fetches nothing.
Task<void> update_cycle(App& app, UpdaterSettings settings);
Task<void> update_cycle(App& app);

// What the task does once, before its first cycle: clears what earlier runs left behind.
Task<void> prepare_updates(App& app, UpdaterSettings settings);

// The notification and the yes/no question for the waiting update; returns at once. Yes
// installs on the blocking pool, never on the UI thread that answered.
void ask_to_update(App& app, UpdaterSettings settings);
void ask_to_update(App& app);

// The texts of the question, for the version offered.
std::string update_notice_text(const std::string& version);
std::string update_question_title();
std::string update_question_text(const std::string& version);

}  // namespace kv
