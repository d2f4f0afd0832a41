// What the start-up routine starts. Each subsystem fills in its own piece.
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kv {

struct App;

Status start_tray(App& app);
void start_pulse_task(App& app);
void start_kitchen_task(App& app);
void start_update_task(App& app);

// One order pulse; the sign-in hand-over runs it once right after opening the administration.
Task<Status> pulse_once(App& app);

// The script injected at document start into every page of the main window.
std::string service_page_script();

// The main window's navigation handler: false cancels the navigation.
bool main_navigation(App& app, const std::string& url);

}  // namespace kv
