// Waiting for a silent print: the test receipt and kitchen tickets need the outcome, receipts do
// not. The wait runs on the runtime, never on the UI thread, which must stay free to deliver it.
#pragma once

#include <chrono>
#include <string>

#include "base/runtime.hpp"
#include "platform/shell.hpp"

namespace kv {

struct App;

// Prints the window's page on `printer` and waits for the outcome: "no answer from the printer"
// when `limit` passes first (a late outcome is dropped), "cancelled" when the shell dropped the
// completion without running it.
Task<Status> print_and_wait(App& app, std::string label, std::string printer,
                            Clock::duration limit = std::chrono::seconds(60));

}  // namespace kv
