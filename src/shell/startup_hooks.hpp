// What the start-up routine starts. Each subsystem fills in its own piece.
#pragma once

#include <string>

#include "base/result.hpp"
#include "base/runtime.hpp"

namespace kv {

struct App;
struct ServiceTarget;

void start_pulse_task(App& app);
void start_kitchen_task(App& app);
void start_update_task(App& app);

// One order pulse; the sign-in hand-over runs it once right after opening the administration.
Task<Status> pulse_once(App& app, const ServiceTarget& service);

}  // namespace kv
