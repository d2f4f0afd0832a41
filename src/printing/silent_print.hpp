// Waiting for a silent print: the test receipt and kitchen tickets need the outcome, receipts do
// not. The wait runs on the runtime, never on the UI thread, which must stay free to deliver it.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace kv {

struct App;

// Prints the window's page on `printer` and waits for the outcome: "no answer from the printer"
// when `limit` passes first (a late outcome is dropped), "cancelled" when the shell dropped the
// completion without running it. A print that has not gone to the printer within
// `start_within` (a third of `limit` when not given) never does, so that nothing comes out after
// the wait was given up. `job_started` hears the spooler's id of the page's job.
Task<Status> print_and_wait(App& app, std::string label, std::string printer,
                            Clock::duration limit = std::chrono::seconds(60),
                            SpoolJobStarted job_started = {},
                            std::optional<Clock::duration> start_within = std::nullopt);

}  // namespace kv
