// The order pulse: while signed in, ask the service every 15 seconds for new orders, announce
// them and count the ones the user has not seen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/json.hpp"

#include "base/result.hpp"
#include "base/runtime.hpp"
#include "session/service_client.hpp"

namespace kv {

struct App;

inline constexpr std::chrono::seconds pulse_interval{15};

// One pulse request and its processing. Pulses never overlap: the hand-over's single pulse and a
// loop cycle take turns, so an order is never announced twice.
Task<Status> pulse_once(App& app, const ServiceTarget& service);

// Reads an answer of the service as JSON, forgiving what breaks a part of it and not the whole: a
// number out of the range of a double (`1e400`) reads as null, and bytes that are not UTF-8
// inside a string read as U+FFFD. Anything else that is not JSON, or that nests deeper than
// `json_depth_cap`, gives a discarded value.
Json read_service_json(std::string_view text);

// The summary after the first three notifications of one pulse.
std::string more_orders_text(bool english, std::size_t more);

}  // namespace kv
