// What the start-up routine starts. Each subsystem fills in its own piece.
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kv {

struct App;

void start_pulse_task(App& app);
void start_kitchen_task(App& app);
void start_update_task(App& app);

// One order pulse; the sign-in hand-over runs it once right after opening the administration.
Task<Status> pulse_once(App& app);

// The tray's Printers entry: shows and focuses the Printers window, or creates it.
void open_printer_window(App& app);

// A service page asked for its page to be printed as a receipt (the print sentinel).
void receipt_request(App& app);

}  // namespace kv
