// What the kitchen loop takes from the world around it: the service, the clocks, the name of this
// PC and the printing of one copy. The application uses `production_kitchen_env(app)`; unit tests
// swap in a clock they control and a printer they watch.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/runtime.hpp"
#include "platform/printers.hpp"
#include "session/service_client.hpp"

namespace kv {

struct App;

// How many handled tickets may wait for the service to take their reports before the kitchen
// takes no more (it tells the cook, and goes on once reports are taken again).
inline constexpr std::size_t unreported_tickets_max = 500;

struct KitchenEnv {
    ServiceTarget service;
    std::function<Clock::time_point()> now;   // monotonic
    std::function<std::string()> local_time;  // wall clock as "HH:MM"
    std::function<Task<void>(Clock::duration)> sleep;
    std::function<std::optional<std::string>()> computer_name;
    // Prints one copy of a job (print_ticket in the application); `started` hears the spooler's
    // id of the job that carries the copy.
    std::function<Task<Status>(App&, Json job, std::string printer, SpoolJobStarted started)> print;
    std::size_t unreported_max = unreported_tickets_max;
};

KitchenEnv production_kitchen_env(const App& app);

}  // namespace kv
