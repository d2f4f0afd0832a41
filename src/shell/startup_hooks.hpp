// What the start-up routine starts. Each subsystem fills in its own piece.
#pragma once

#include <string>

#include "base/result.hpp"

namespace kv {

struct App;

Status start_tray(App& app);
void start_pulse_task(App& app);
void start_kitchen_task(App& app);
void start_update_task(App& app);

// The main window's navigation handler: false cancels the navigation.
bool main_navigation(App& app, const std::string& url);

}  // namespace kv
